#include "http_server/tls.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace http_server {

namespace ssl = boost::asio::ssl;

namespace {

// TLS 1.2 suites with forward secrecy and an AEAD cipher only; TLS 1.3 has nothing weaker.
constexpr const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The reason of OpenSSL's last error, and the queue emptied for the next caller.
std::string OpenSslError() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "not readable as PEM";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : fmt::format("OpenSSL error {:#x}", code);
}

// A readable regular file, or the reason it is not.
std::string CheckFile(const char* what, const std::string& path, struct stat* st) {
  if (path.empty()) return fmt::format("{} file: not set", what);
  if (::stat(path.c_str(), st) != 0) return fmt::format("{} file {}: {}", what, path, std::strerror(errno));
  if (!S_ISREG(st->st_mode)) return fmt::format("{} file {}: not a regular file", what, path);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fmt::format("{} file {}: {}", what, path, std::strerror(errno));
  std::fclose(f);
  return "";
}

}  // namespace

std::shared_ptr<ssl::context> TlsContext::Load(const std::string& cert_file, const std::string& key_file,
                                               std::string* err) {
  struct stat st {};
  if (auto e = CheckFile("TLS certificate", cert_file, &st); !e.empty()) {
    *err = e;
    return nullptr;
  }
  if (auto e = CheckFile("TLS key", key_file, &st); !e.empty()) {
    *err = e;
    return nullptr;
  }
  // As ssh does with its keys: a private key that others may read is no longer private,
  // and serving with it would hide that.
  if ((st.st_mode & 077) != 0) {
    *err = fmt::format("TLS key file {}: permissions {:04o} are too open; it must not be accessible by other "
                       "users (chmod 600 {})",
                       key_file, st.st_mode & 07777, key_file);
    return nullptr;
  }

  ERR_clear_error();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* h = ctx->native_handle();
  SSL_CTX_set_min_proto_version(h, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(h, TLS1_3_VERSION);
  // No compression (CRIME), no renegotiation a client could start to burn our CPU, our
  // order of ciphers over the client's.
  SSL_CTX_set_options(h, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                             SSL_OP_SINGLE_DH_USE | SSL_OP_SINGLE_ECDH_USE);
  if (SSL_CTX_set_cipher_list(h, kCiphers) != 1) {
    *err = "TLS: cipher list refused: " + OpenSslError();
    return nullptr;
  }
  // Resumption by session id (a cache in this process) and by ticket: a PMS that connects
  // for every request skips the full handshake, which costs more than the request itself.
  static const unsigned char kSessionContext[] = "velmora";
  SSL_CTX_set_session_id_context(h, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_session_cache_mode(h, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(h, 1024);
  SSL_CTX_set_timeout(h, 3600);
  // Idle connections (the panels' WebSockets) hold no read and write buffers.
  SSL_CTX_set_mode(h, SSL_MODE_RELEASE_BUFFERS);

  if (SSL_CTX_use_certificate_chain_file(h, cert_file.c_str()) != 1) {
    *err = fmt::format("TLS certificate file {}: {}", cert_file, OpenSslError());
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey_file(h, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
    std::string why = OpenSslError();
    *err = mismatch ? fmt::format("TLS key file {} does not match the certificate in {}", key_file, cert_file)
                    : fmt::format("TLS key file {}: {}", key_file, why);
    return nullptr;
  }
  if (SSL_CTX_check_private_key(h) != 1) {
    ERR_clear_error();
    *err = fmt::format("TLS key file {} does not match the certificate in {}", key_file, cert_file);
    return nullptr;
  }
  return ctx;
}

std::string TlsContext::Reload() {
  std::string err;
  auto ctx = Load(cert_, key_, &err);
  if (!ctx) return err;
  std::lock_guard lock(mu_);
  ctx_ = std::move(ctx);
  return "";
}

}  // namespace http_server
