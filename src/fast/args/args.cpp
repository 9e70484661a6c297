// Parameter encryption: AES-256-CBC with a fresh IV per token, PKCS#7 padding,
// standard Base64 of IV + ciphertext.
#include <cctype>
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
py::object usable_key(const py::module_& module) {
  py::object key = module.attr("KEY");
  if (!PyBytes_Check(key.ptr()) || PyBytes_GET_SIZE(key.ptr()) != kKeyLength) {
    raise(PyExc_ValueError,
          std::string("no usable parameter key is configured (set ") + kKeyVariable +
              " to 32 ASCII letters and digits)");
  }
  return key;
}

py::object cipher(const py::module_& module, py::handle iv) {
  py::object aes = module.attr("AES");
  return aes.attr("new")(usable_key(module), aes.attr("MODE_CBC"), iv);
}

void print_line(const std::string& line) { py::print(line); }

py::object encrypt_param(const py::module_& module, py::handle plain_text) {
  return catch_ordinary(
      [&]() -> py::object {
        py::object iv = module.attr("get_random_bytes")(16);
        py::object encryptor = cipher(module, iv);
        py::object data = plain_text.attr("encode")("utf-8");
        py::object padded = module.attr("pad")(data, module.attr("AES").attr("block_size"));
        py::object ciphertext = encryptor.attr("encrypt")(padded);
        py::object token = module.attr("b64encode")(iv + ciphertext);
        return token.attr("decode")("ascii");
      },
      [](py::error_already_set& error) -> py::object {
        print_line("Encryption error: " + error_text(error));
        return py::none();
      });
}

py::object decrypt_param(const py::module_& module, py::handle encrypted_text) {
  return catch_ordinary(
      [&]() -> py::object {
        py::object raw = module.attr("b64decode")(encrypted_text.attr("encode")("utf-8"));
        py::object iv = raw[py::slice(0, 16, 1)];
        py::object ciphertext = raw[py::slice(16, PY_SSIZE_T_MAX, 1)];
        py::object padded = cipher(module, iv).attr("decrypt")(ciphertext);
        py::object data = module.attr("unpad")(padded, module.attr("AES").attr("block_size"));
        return data.attr("decode")("utf-8");
      },
      [](py::error_already_set&) -> py::object {
        print_line(kDecryptionFailure);
        return py::none();
      });
}

}  // namespace

PYBIND11_MODULE(args, m) {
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
  define_function(m, "encrypt_param", {"plain_text"},
                  "encrypt_param(plain_text)\n\n"
                  "Encrypt a string using AES-256\n\n"
                  "Args:\n    plain_text (str): The string to encrypt\n\n"
                  "Returns:\n    str: The encrypted string in base64 format",
                  [module](const Args& a) { return encrypt_param(module, a[0]); });
  define_function(m, "decrypt_param", {"encrypted_text"},
                  "decrypt_param(encrypted_text)\n\n"
                  "Decrypt an encrypted string\n\n"
                  "Args:\n    encrypted_text (str): The encrypted string in base64 format\n\n"
                  "Returns:\n    str: The decrypted string",
                  [module](const Args& a) { return decrypt_param(module, a[0]); });
}
