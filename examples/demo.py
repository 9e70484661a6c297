"""A tour of what the native core does today, on small local data."""

import os
import secrets
import string

from rich.console import Console

console = Console()


def demo_parameter_encryption():
    # The key is a deployment setting; the demo makes a throwaway one for itself.
    alphabet = string.ascii_letters + string.digits
    os.environ.setdefault("QUORVEL_PARAM_KEY", "".join(secrets.choice(alphabet) for _ in range(32)))
    from quorvel_sdk.fast.args import decrypt_param, encrypt_param

    console.rule("[bold]Parameter encryption")
    token = encrypt_param("learning_rate=2e-4")
    console.print(f"token:     {token}")
    console.print(f"decrypted: {decrypt_param(token)}")
    console.print(f"tampered:  {decrypt_param(token[:-8] + 'AAAAAAA=')!r}")


def demo_metric_history():
    from quorvel_sdk.fast.train.metric_history import AdaptiveLogBuffer

    console.rule("[bold]Metric history thinning")
    buffer = AdaptiveLogBuffer(max_size=8)
    for step in range(1, 41):
        buffer.add({"step": step, "loss": round(2.0 / step, 4)})
        if step in (8, 9, 20, 40):
            steps = [entry["step"] for entry in buffer.to_list()]
            console.print(f"after step {step:>2}: stride {buffer.skip_factor}, steps {steps}")


def demo_zero_preset():
    from quorvel_sdk.fast.train.zero_preset import zero_preset1

    console.rule("[bold]DeepSpeed preset")
    auto = [key for key, value in zero_preset1.items() if value == "auto"]
    console.print(f"ZeRO stage {zero_preset1['zero_optimization']['stage']}, top-level 'auto' keys: {auto}")


def demo_two_sample_test():
    import numpy as np

    from quorvel_sdk.fast.algorithms.twosample import twosample_test_with_effect_size

    console.rule("[bold]Two-sample shift test")
    rng = np.random.default_rng(0)
    reference = rng.normal(size=(200, 16))
    same = rng.normal(size=(150, 16))
    shifted = rng.normal(size=(150, 16)) + 0.4
    for name, live in (("same distribution", same), ("shifted by 0.4", shifted)):
        effect_size, p_value = twosample_test_with_effect_size(
            reference, live, n_permutations=500, random_state=0
        )
        console.print(f"{name:>17}: effect size (MMD) {float(effect_size):.4f}, p-value {p_value:.4f}")


if __name__ == "__main__":
    demo_parameter_encryption()
    demo_metric_history()
    demo_zero_preset()
    demo_two_sample_test()
