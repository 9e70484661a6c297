"""The shift-detection handler's request path, worker and store written in plain Python.

Same behaviour as the native module (escaped console lines, a start lock, no
image-model fallback); reference loading is left out, the benchmark sets the
maps itself.
"""

import base64
import threading
import time
import traceback
from io import BytesIO
from queue import Empty, Full, Queue

from PIL import Image
from rich import print
from rich.markup import escape

MAX_IMAGE_DATA_URL_LENGTH = 10 * 1024 * 1024
IMAGE_FORMATS = ("PNG", "JPEG", "WEBP", "GIF")


def report(prefix, error):
    try:
        print(prefix + escape(str(error)))
        traceback.print_exception(type(error), error, error.__traceback__)
    except Exception:
        pass


class ShiftDetectionRequestHandler:
    def __init__(self):
        self.embedding_models = {}
        self.train_test_embeddings = {}
        self.live_embeddings = {}
        self.embedding_indices = {}
        self.MAX_EMBEDDINGS = 1000
        self.live_messages_queue = Queue(maxsize=16)
        self.embedding_lock = threading.Lock()
        self.embedding_thread = None
        self.vllm_to_embedding_model_map = {}
        self.text_prefixes = {}
        self._start_lock = threading.Lock()

    def add_embedding(self, vllm_model_name, modal_type, embedding):
        with self.embedding_lock:
            if vllm_model_name not in self.live_embeddings:
                self.live_embeddings[vllm_model_name] = {"text": {"live": []}, "image": {"live": []}}
            if vllm_model_name not in self.embedding_indices:
                self.embedding_indices[vllm_model_name] = {"text": 0, "image": 0}
            ring = self.live_embeddings[vllm_model_name][modal_type]["live"]
            index = self.embedding_indices[vllm_model_name][modal_type]
            stored = embedding.tolist() if hasattr(embedding, "tolist") else embedding
            if len(ring) < self.MAX_EMBEDDINGS:
                ring.append(stored)
                self.embedding_indices[vllm_model_name][modal_type] = (index + 1) % self.MAX_EMBEDDINGS
            else:
                ring[index] = stored
                self.embedding_indices[vllm_model_name][modal_type] = (index + 1) % self.MAX_EMBEDDINGS
                print(f"[yellow]Round-robin replacement for {escape(modal_type)} embedding at index {index} "
                      f"for model {escape(f'{vllm_model_name}')}.[/yellow]")
            rings = self.live_embeddings[vllm_model_name]
            print(f"[green]Model: {escape(f'{vllm_model_name}')} | Text: {len(rings['text']['live'])} embeddings | "
                  f"Image: {len(rings['image']['live'])} embeddings[/green]")

    def _embed(self, model_name, name, modality, value, error_prefix):
        try:
            embedding = self.embedding_models[model_name].encode(value)
            self.add_embedding(name, modality, embedding)
        except Exception as error:
            report(error_prefix, error)

    def _embed_text(self, text_model, name, text, error_prefix, list_models):
        if text_model in self.embedding_models:
            self._embed(text_model, name, "text", text, error_prefix)
            return
        print(f"[red]Text embedding model {escape(f'{text_model}')} not found in self.embedding_models[/red]")
        if list_models:
            print(f"[red]Available models: {escape(str(self.embedding_models.keys()))}[/red]")

    def _process(self, message):
        name = message.get("model")
        model_map = self.vllm_to_embedding_model_map
        entry = model_map.get(name, {})
        text_model, image_model = entry.get("text"), entry.get("image")
        prefix = self.text_prefixes.get(name, "query: ")
        if text_model is None and model_map:
            print(f"[yellow]Shift detection skipped for model {escape(f'{name}')}[/yellow]")
            return
        content = message.get("content")
        if isinstance(content, str):
            if text_model:
                self._embed_text(text_model, name, f"{prefix}{content}", "[red]Error computing text embedding:[/red] ",
                                 True)
            return
        if not isinstance(content, list):
            return
        for part in content:
            kind = part.get("type")
            if kind == "text":
                if text_model:
                    self._embed_text(text_model, name, f"{prefix}{part.get('text', '')}",
                                     "[red]Error computing text embedding in list:[/red] ", False)
            elif kind == "image_url" and image_model:
                url = part.get("image_url", {}).get("url", "")
                if not isinstance(url, str):
                    raise TypeError(f"an image address must be text, not {type(url).__name__}")
                if not url.startswith("data:image"):
                    continue
                try:
                    if len(url) > MAX_IMAGE_DATA_URL_LENGTH:
                        raise ValueError(f"inline image address of {len(url)} characters exceeds the limit of "
                                         f"{MAX_IMAGE_DATA_URL_LENGTH}")
                    header, comma, data = url.partition(",")
                    if not comma:
                        raise ValueError("inline image address has no comma")
                    image = Image.open(BytesIO(base64.b64decode(data)), formats=list(IMAGE_FORMATS))
                    if image_model in self.embedding_models:
                        self._embed(image_model, name, "image", image, "[red]Error computing image embedding:[/red] ")
                    else:
                        print(f"[red]Image embedding model {escape(f'{image_model}')} not found in "
                              "self.embedding_models[/red]")
                except Exception as error:
                    report("[red]Error processing image:[/red] ", error)

    def live_embedding_worker(self):
        while True:
            try:
                queue = self.live_messages_queue
                message = queue.get(timeout=1)
            except Empty:
                continue
            except Exception as error:
                report("[red]Error getting message from queue:[/red] ", error)
                time.sleep(1)
                continue
            try:
                self._process(message)
            except Exception as error:
                report("[red]Error processing live message:[/red] ", error)
            finally:
                try:
                    queue.task_done()
                except Exception as error:
                    report("[red]Error marking task as done:[/red] ", error)

    def _worker_alive(self):
        return self.embedding_thread is not None and self.embedding_thread.is_alive()

    def start_live_embedding_worker(self):
        try:
            if self._worker_alive():
                return
            with self._start_lock:
                if self._worker_alive():
                    return
                thread = threading.Thread(target=self.live_embedding_worker, daemon=True)
                self.embedding_thread = thread
                thread.start()
        except Exception as error:
            report("[red]Error starting live embedding worker:[/red] ", error)

    def add_live_message(self, message):
        if type(message) is not dict:
            raise TypeError("argument 'message' must be dict")
        try:
            self.live_messages_queue.put_nowait(message)
        except Full:
            print("[red]Live messages queue is full. Dropping message.[/red]")
        except Exception as error:
            report("[red]Error adding live message:[/red] ", error)

    def handle_chat_completion_request(self, request):
        try:
            for message in request.messages:
                message["model"] = request.model
                self.add_live_message(message)
            self.start_live_embedding_worker()
        except Exception as error:
            report("[red]Error handling chat completion request:[/red] ", error)
