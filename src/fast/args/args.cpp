// Parameter encryption: AES-256-CBC with a fresh IV per token, PKCS#7 padding,
// standard Base64 of IV + ciphertext.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <quorvel/core.hpp>

namespace py = pybind11;

namespace {
using namespace quorvel;

// The deployment's key: 32 ASCII letters and digits, used as the key bytes.
constexpr const char* kKeyVariable = "QUORVEL_PARAM_KEY";
constexpr size_t kKeyLength = 32;

// One line for every decryption failure, whatever failed, so that the output
// tells nothing about padding or key.
constexpr const char* kDecryptionFailure = "Decryption error: the token could not be decrypted";

py::object key_from_environment() {
  const char* configured = std::getenv(kKeyVariable);
  if (configured == nullptr) return py::none();
  std::string key(configured);
  if (key.size() != kKeyLength) return py::none();
  for (unsigned char c : key) {
    if (c > 127 || !std::isalnum(c)) return py::none();
  }
  return py::bytes(key);
}

// The module's current KEY; refuses anything but 32 bytes without naming it.
// Interned names of the calls made per token; they live as long as the process.
struct Names {
  PyObject* key = intern("KEY");
  PyObject* aes = intern("AES");
  PyObject* new_ = intern("new");
  PyObject* mode_cbc = intern("MODE_CBC");
  PyObject* block_size = intern("block_size");
  PyObject* encrypt = intern("encrypt");
  PyObject* decrypt = intern("decrypt");
  PyObject* pad = intern("pad");
  PyObject* unpad = intern("unpad");
  PyObject* get_random_bytes = intern("get_random_bytes");
  PyObject* b64encode = intern("b64encode");
  PyObject* b64decode = intern("b64decode");
  PyObject* encode = intern("encode");
  PyObject* decode = intern("decode");
  PyObject* utf8 = intern("utf-8");
  PyObject* ascii = intern("ascii");
};

const Names& names() {
  static const Names* made = new Names();
  return *made;
}

py::object usable_key(const py::module_& module) {
  py::object key = get_attr(module, names().key);
  if (!PyBytes_Check(key.ptr()) || PyBytes_GET_SIZE(key.ptr()) != kKeyLength) {
    raise(PyExc_ValueError,
          std::string("no usable parameter key is configured (set ") + kKeyVariable +
              " to 32 ASCII letters and digits)");
  }
  return key;
}

py::object cipher(const py::module_& module, py::handle iv) {
  const Names& n = names();
  py::object aes = get_attr(module, n.aes);
  return get_attr(aes, n.new_)(usable_key(module), get_attr(aes, n.mode_cbc), iv);
}

py::object block_size(const py::module_& module) {
  return get_attr(get_attr(module, names().aes), names().block_size);
}

void print_line(const std::string& line) { py::print(line); }

py::object encrypt_param(const py::module_& module, py::handle plain_text) {
  return catch_ordinary(
      [&]() -> py::object {
        const Names& n = names();
        py::object iv = get_attr(module, n.get_random_bytes)(16);
        py::object encryptor = cipher(module, iv);
        py::object data = get_attr(plain_text, n.encode)(py::handle(n.utf8));
        py::object padded = get_attr(module, n.pad)(data, block_size(module));
        py::object ciphertext = get_attr(encryptor, n.encrypt)(padded);
        py::object token = get_attr(module, n.b64encode)(iv + ciphertext);
        return get_attr(token, n.decode)(py::handle(n.ascii));
      },
      [](py::error_already_set& error) -> py::object {
        print_line("Encryption error: " + error_text(error));
        return py::none();
      });
}

// ---------------------------------------------------------------------------
// Checks of a decrypted token that cost the same for every input of a given
// length: every byte is read, nothing branches on a byte's value and nothing
// stops early, so the time a failed decryption takes does not tell a bad
// padding from bad text (a padding oracle). Masks are all ones for true.

using Word = std::uint64_t;
using Mask = Word;

constexpr Mask mask_of_zero(Word value) {
  return ~static_cast<Mask>(static_cast<std::int64_t>(value | (0u - value)) >> 63);
}
constexpr Mask mask_of_equal(Word a, Word b) { return mask_of_zero(a ^ b); }
// For operands below 2^63.
constexpr Mask mask_of_less(Word a, Word b) {
  return static_cast<Mask>(static_cast<std::int64_t>(a - b) >> 63);
}
constexpr Mask mask_in(Word value, Word low, Word high) {
  return ~mask_of_less(value, low) & ~mask_of_less(high, value);
}
constexpr Word select(Mask mask, Word if_set, Word if_clear) {
  return (if_set & mask) | (if_clear & ~mask);
}

// Whether `data` ends in PKCS#7 padding to `block` bytes and the bytes before
// the padding are strict UTF-8 (no overlong forms, surrogates or code points
// past U+10FFFF). Only the length, which the token shows anyway, may branch.
bool padded_utf8(const unsigned char* data, std::size_t size, std::size_t block) {
  if (size == 0 || block == 0 || block > 255 || size % block != 0) return false;
  const Word pad = data[size - 1];
  Mask valid = mask_in(pad, 1, block);
  for (std::size_t i = 0; i < block; ++i) {
    Mask in_padding = mask_of_less(i, pad);
    valid &= ~in_padding | mask_of_equal(data[size - 1 - i], pad);
  }
  // The text ends where a valid padding begins; the value is unused otherwise.
  const std::size_t text_end = size - (pad & valid);

  // UTF-8 as a state machine: `needed` continuation bytes still to come, the
  // first of them within [low, high]; `broken` stays set after an error.
  Word needed = 0, low = 0x80, high = 0xBF;
  Mask broken = 0;
  Mask text_valid = mask_of_zero(text_end);
  for (std::size_t i = 0; i < size; ++i) {
    const Word byte = data[i];
    const Mask continuing = ~mask_of_zero(needed);
    broken |= continuing & ~mask_in(byte, low, high);
    const Mask ascii = mask_of_less(byte, 0x80);
    const Mask two = mask_in(byte, 0xC2, 0xDF);
    const Mask three = mask_in(byte, 0xE0, 0xEF);
    const Mask four = mask_in(byte, 0xF0, 0xF4);
    broken |= ~continuing & ~(ascii | two | three | four);
    const Word lead_needs = (two & 1u) | (three & 2u) | (four & 3u);
    const Word lead_low =
        select(mask_of_equal(byte, 0xE0), 0xA0, select(mask_of_equal(byte, 0xF0), 0x90, 0x80));
    const Word lead_high =
        select(mask_of_equal(byte, 0xED), 0x9F, select(mask_of_equal(byte, 0xF4), 0x8F, 0xBF));
    needed = select(continuing, needed - 1, lead_needs);
    low = select(continuing, 0x80, lead_low);
    high = select(continuing, 0xBF, lead_high);
    const Mask at_end = mask_of_equal(i + 1, text_end);
    text_valid = select(at_end, ~broken & mask_of_zero(needed), text_valid);
  }
  return (valid & text_valid) != 0;
}

// Whether decrypted bytes are what `unpad` and the UTF-8 decoding both accept,
// judged before either runs.
bool holds_padded_text(py::handle padded, py::handle block) {
  const auto block_length = block.cast<std::size_t>();
  Py_buffer view;
  if (PyObject_GetBuffer(padded.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  bool well_formed = padded_utf8(static_cast<const unsigned char*>(view.buf),
                                 static_cast<std::size_t>(view.len), block_length);
  PyBuffer_Release(&view);
  return well_formed;
}

py::object decryption_failure() {
  print_line(kDecryptionFailure);
  return py::none();
}

py::object decrypt_param(const py::module_& module, py::handle encrypted_text) {
  return catch_ordinary(
      [&]() -> py::object {
        const Names& n = names();
        py::object raw =
            get_attr(module, n.b64decode)(get_attr(encrypted_text, n.encode)(py::handle(n.utf8)));
        py::object iv = raw[py::slice(0, 16, 1)];
        py::object ciphertext = raw[py::slice(16, PY_SSIZE_T_MAX, 1)];
        py::object padded = get_attr(cipher(module, iv), n.decrypt)(ciphertext);
        py::object block = block_size(module);
        // Bad padding and bad text take this one branch, raising nothing, so
        // both cost the same.
        if (!holds_padded_text(padded, block)) return decryption_failure();
        py::object data = get_attr(module, n.unpad)(padded, block);
        return get_attr(data, n.decode)(py::handle(n.utf8));
      },
      [](py::error_already_set&) -> py::object { return decryption_failure(); });
}

constexpr ParamList kEncrypt("plain_text");
constexpr ParamList kDecrypt("encrypted_text");

}  // namespace

QUORVEL_MODULE(args, m) {
  using quorvel::Args;
  using quorvel::define_function;
  m.doc() = "Encryption of parameter texts into Base64 tokens and back (AES-256-CBC).";
  m.attr("AES") = py::module_::import("Crypto.Cipher.AES");
  py::module_ padding = py::module_::import("Crypto.Util.Padding");
  m.attr("pad") = padding.attr("pad");
  m.attr("unpad") = padding.attr("unpad");
  m.attr("get_random_bytes") = py::module_::import("Crypto.Random").attr("get_random_bytes");
  py::module_ base64 = py::module_::import("base64");
  m.attr("b64encode") = base64.attr("b64encode");
  m.attr("b64decode") = base64.attr("b64decode");
  m.attr("KEY") = key_from_environment();

  py::module_ module = m;
  define_function(m, "encrypt_param", kEncrypt.params(),
                  "encrypt_param(plain_text)\n\n"
                  "Encrypt a string using AES-256\n\n"
                  "Args:\n    plain_text (str): The string to encrypt\n\n"
                  "Returns:\n    str: The encrypted string in base64 format",
                  [module](const Args& a) { return encrypt_param(module, a[kEncrypt("plain_text")]); });
  define_function(m, "decrypt_param", kDecrypt.params(),
                  "decrypt_param(encrypted_text)\n\n"
                  "Decrypt an encrypted string\n\n"
                  "Args:\n    encrypted_text (str): The encrypted string in base64 format\n\n"
                  "Returns:\n    str: The decrypted string",
                  [module](const Args& a) { return decrypt_param(module, a[kDecrypt("encrypted_text")]);
                  });
}
