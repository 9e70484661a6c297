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


def demo_training_statistics():
    import tempfile

    import torch
    from transformers import (
        AutoModelForCausalLM,
        AutoTokenizer,
        PrinterCallback,
        Trainer,
        TrainerCallback,
        TrainingArguments,
    )
    from transformers.utils.logging import disable_progress_bar

    from quorvel_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback
    from quorvel_testkit.fixtures import make_tiny_model

    console.rule("[bold]Training statistics")
    torch.set_num_threads(1)  # a model this small trains fastest on one thread
    disable_progress_bar()  # the library's own loading bars
    with tempfile.TemporaryDirectory() as scratch:
        model_dir = make_tiny_model(os.path.join(scratch, "model"))
        tokenizer = AutoTokenizer.from_pretrained(model_dir)
        model = AutoModelForCausalLM.from_pretrained(model_dir)
        ids = tokenizer("The capital of France is Paris.", return_tensors="pt")["input_ids"][0]

        class Phrases(torch.utils.data.Dataset):
            def __init__(self, rows):
                self.rows = rows

            def __len__(self):
                return self.rows

            def __getitem__(self, index):
                return {"input_ids": ids, "labels": ids.clone()}

        callback = StatisticsCollectionCallback(model, log_gpu_every=10, console=console)

        class StopDisplayAtTrainEnd(TrainerCallback):
            # In a real run the checkpoint upload stops the display at its final save,
            # before the statistics callback takes its tasks off it.
            def on_train_end(self, args, state, control, **kwargs):
                callback.progress.stop()

        arguments = TrainingArguments(
            output_dir=os.path.join(scratch, "run"), max_steps=40, per_device_train_batch_size=2,
            logging_steps=2, eval_strategy="steps", eval_steps=20, report_to="none", use_cpu=True,
            disable_tqdm=True, save_strategy="no", log_level="error",
        )
        trainer = Trainer(model=model, args=arguments, train_dataset=Phrases(16), eval_dataset=Phrases(4),
                          callbacks=[StopDisplayAtTrainEnd(), callback])
        trainer.remove_callback(PrinterCallback)  # the display shows the loss; no printed log lines
        trainer.train()
    metrics = callback.get_all_metrics()
    sizes = {"train": len(metrics["train"]), "eval": len(metrics["eval"])}
    sizes["gpu"] = {index: len(entries) for index, entries in metrics["gpu"].items()}
    console.print(f"metric histories: {sizes}")


if __name__ == "__main__":
    demo_parameter_encryption()
    demo_metric_history()
    demo_zero_preset()
    demo_training_statistics()
