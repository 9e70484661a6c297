"""The demo's two training runs as a user sees them, one after the other in one process."""

import os
import pathlib
import re
import subprocess
import sys

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"

TRAINING_RUNS = f"""
import sys
sys.path.insert(0, {str(EXAMPLES)!r})
import demo

demo.quiet_library_progress_bars()
demo.demo_training_statistics()
demo.demo_checkpoint_upload()
"""


def test_training_runs_end_on_their_own_bars_and_the_upload_keeps_the_adapter_name():
    environment = {**os.environ, "HF_HUB_OFFLINE": "1", "TRANSFORMERS_OFFLINE": "1", "HF_DATASETS_OFFLINE": "1",
                   "COLUMNS": "160"}
    environment.pop("USE_TQDM", None)
    # Piped, the rich display prints only the frame it leaves on a terminal when it stops.
    result = subprocess.run([sys.executable, "-c", TRAINING_RUNS], env=environment, capture_output=True,
                            text=True, timeout=900)
    assert result.returncode == 0, result.stderr[-4000:]
    statistics, uploads = result.stdout.split(" Checkpoint upload ", 1)

    bars = re.compile(r"^.*\bStep: \d+/\d+.*$", re.M)
    assert [re.search(r"Step: \S+", bar)[0] for bar in bars.findall(statistics)] == ["Step: 40/40"]
    assert [re.search(r"Step: \S+", bar)[0] for bar in bars.findall(uploads)] == ["Step: 20/20"]
    assert "adapter 'demo' is ready" in uploads
