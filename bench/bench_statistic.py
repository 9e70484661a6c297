"""Per-step cost of the statistics callback (on_step_end + on_log) in both display modes.

Each display mode runs in a subprocess of its own, since the mode is fixed per
process. In each, the native callback, its plain-Python rendering and
transformers' ProgressCallback run the same loop over a fake Trainer state; all
displays draw to a null device (rich on a forced terminal).
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))

STEPS = 10_000


def measure(mode):
    import contextlib

    from common import best_of
    from rich.console import Console
    from transformers import ProgressCallback, TrainerControl, TrainerState

    from reference import progress as reference_progress
    from reference.statistic import StatisticsCollectionCallback as PythonCallback

    from quorvel_sdk.fast import progress as native_progress
    from quorvel_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback as NativeCallback

    null = open(os.devnull, "w")
    args, control = object(), TrainerControl()

    def loop(make_callback, reset):
        def run():
            reset()
            callback = make_callback()
            state = TrainerState(max_steps=STEPS, total_flos=1.0)
            callback.on_train_begin(args, state, control)
            for step in range(1, STEPS + 1):
                state.global_step = step
                callback.on_step_end(args, state, control)
                callback.on_log(args, state, control,
                                logs={"loss": 1.0 / step, "grad_norm": 0.5, "learning_rate": 1e-4, "epoch": step / 100})
            callback.on_train_end(args, state, control)
            if hasattr(callback, "progress"):
                callback.progress.stop()

        return run

    def console():
        return Console(file=null, force_terminal=True, width=120)

    def reset(wrapper_class):
        def run():
            wrapper_class._instance = None

        return run

    with contextlib.redirect_stderr(null), contextlib.redirect_stdout(null):
        native = best_of(loop(lambda: NativeCallback(None, console=console()), reset(native_progress.ProgressWrapper)), 3)
        python = best_of(loop(lambda: PythonCallback(None, console=console()), reset(reference_progress.ProgressWrapper)), 3)
        baseline = best_of(loop(ProgressCallback, lambda: None), 3)
    print(f"{mode}: native {native / STEPS * 1e6:.1f} us, plain Python {python / STEPS * 1e6:.1f} us, "
          f"ProgressCallback {baseline / STEPS * 1e6:.1f} us per step; "
          f"speed-up over plain Python {python / native:.2f}x, "
          f"cost against ProgressCallback {native / baseline:.2f}x")


def main():
    for mode, use_tqdm in (("rich mode", "0"), ("tqdm mode", "1")):
        environment = dict(os.environ, USE_TQDM=use_tqdm)
        subprocess.run([sys.executable, __file__, mode], env=environment, check=True)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        measure(sys.argv[1])
    else:
        main()
