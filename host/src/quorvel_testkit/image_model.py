"""A tiny image-and-text embedding model (CLIP architecture, random weights) on disk.

sentence-transformers loads the directory offline and embeds both texts and
images with it; built in about a second, nothing is fetched from a hub.
"""

from __future__ import annotations

import json
import string
from pathlib import Path

import torch
from transformers import CLIPConfig, CLIPImageProcessor, CLIPModel, CLIPProcessor, CLIPTokenizer

IMAGE_SIZE = 16
EMBEDDING_SIZE = 8


def _write_tokenizer_files(directory: Path) -> tuple[Path, Path]:
    # Single characters, each also as a word end, and no merges: every
    # lower-case sentence of letters, digits and punctuation tokenizes.
    vocab = {"<|startoftext|>": 0, "<|endoftext|>": 1}
    for character in string.ascii_lowercase + string.digits + " .,!?'":
        vocab.setdefault(character, len(vocab))
        vocab.setdefault(character + "</w>", len(vocab))
    vocab_file, merges_file = directory / "vocab.json", directory / "merges.txt"
    vocab_file.write_text(json.dumps(vocab), encoding="utf-8")
    merges_file.write_text("#version: 0.2\n", encoding="utf-8")
    return vocab_file, merges_file


def make_tiny_clip_model(directory: str | Path, *, seed: int = 0) -> Path:
    """Write a CLIP model with 8-dimensional embeddings of 16x16 images and its processor."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    tokenizer = CLIPTokenizer(*map(str, _write_tokenizer_files(directory)))
    config = CLIPConfig(
        text_config={
            "vocab_size": len(tokenizer), "hidden_size": 16, "intermediate_size": 32, "num_hidden_layers": 1,
            "num_attention_heads": 2, "max_position_embeddings": 32, "bos_token_id": 0, "eos_token_id": 1,
            "pad_token_id": 1,
        },
        vision_config={
            "hidden_size": 16, "intermediate_size": 32, "num_hidden_layers": 1, "num_attention_heads": 2,
            "image_size": IMAGE_SIZE, "patch_size": 8,
        },
        projection_dim=EMBEDDING_SIZE,
    )
    torch.manual_seed(seed)
    CLIPModel(config).save_pretrained(directory)
    image_processor = CLIPImageProcessor(
        size={"shortest_edge": IMAGE_SIZE}, crop_size={"height": IMAGE_SIZE, "width": IMAGE_SIZE}
    )
    CLIPProcessor(image_processor=image_processor, tokenizer=tokenizer).save_pretrained(directory)
    return directory
