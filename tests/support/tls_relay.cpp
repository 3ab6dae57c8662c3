#include "support/tls_relay.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace korvane::testing {
namespace {

// Binds port 0 so the system picks a free port, and getsockname reads the chosen one back into
// port.
int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the relay cannot listen");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Returns -1 when the backend refuses, which makes relay drop the client right after its
// handshake.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// A self-signed certificate for the address 127.0.0.1.
std::pair<EVP_PKEY*, X509*> make_certificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(certificate, name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Passing the certificate as both issuer and subject makes the extensions self-referencing, as a
  // self-signed certificate needs.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
  }
  X509_sign(certificate, key, EVP_sha256());
  return {key, certificate};
}

}  // namespace

struct TlsRelay::Impl {
  std::uint16_t backend = 0;
  std::uint16_t port = 0;
  int listener = -1;
  SSL_CTX* context = nullptr;
  std::filesystem::path ca_file;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex mutex;
  std::vector<std::thread> connections;
  std::vector<int> open_fds;

  // Completes the TLS handshake before connecting upstream, so a failed handshake never opens a
  // backend connection.
  void relay(int client) {
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, client);
    const int upstream = SSL_accept(ssl) == 1 ? connect_loopback(backend) : -1;
    if (upstream >= 0) {
      {
        std::lock_guard lock(mutex);
        open_fds.push_back(upstream);
      }
      char buffer[16384];
      for (bool open = true; open && !stopping;) {
        pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        // SSL_pending counts decrypted bytes OpenSSL already holds, which poll cannot see on the
        // socket. When there are none, the 200 ms poll timeout lets the loop recheck stopping.
        if (SSL_pending(ssl) == 0 && ::poll(fds, 2, 200) <= 0) continue;
        // Hang-ups and errors also trigger a read, which then returns 0 or less and ends the loop.
        if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
          const int n = SSL_read(ssl, buffer, sizeof(buffer));
          open = n > 0 && ::write(upstream, buffer, static_cast<std::size_t>(n)) == n;
        }
        if (open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
          const ssize_t n = ::read(upstream, buffer, sizeof(buffer));
          // Either direction ending ends both: a short write or end of stream on either side stops
          // the relay.
          open = n > 0 && SSL_write(ssl, buffer, static_cast<int>(n)) == n;
        }
      }
      ::shutdown(upstream, SHUT_RDWR);
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::shutdown(client, SHUT_RDWR);
  }
};

TlsRelay::TlsRelay(std::uint16_t backend_port) : impl_(std::make_unique<Impl>()) {
  impl_->backend = backend_port;
  auto [key, certificate] = make_certificate();
  impl_->context = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(impl_->context, certificate);
  SSL_CTX_use_PrivateKey(impl_->context, key);
  // The counter keeps file names distinct between relays in one process, and the pid keeps them
  // distinct between processes.
  static std::atomic<int> counter{0};
  impl_->ca_file = std::filesystem::temp_directory_path() /
                   ("korvane-relay-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".pem");
  if (FILE* out = std::fopen(impl_->ca_file.c_str(), "w")) {
    PEM_write_X509(out, certificate);
    std::fclose(out);
  }
  // The context keeps its own references to the certificate and key, so the local ones are
  // released here.
  X509_free(certificate);
  EVP_PKEY_free(key);
  impl_->listener = listen_loopback(impl_->port);
  impl_->acceptor = std::thread([impl = impl_.get()] {
    for (;;) {
      // The destructor's shutdown of the listener makes accept fail, ending the loop.
      const int client = ::accept4(impl->listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0 || impl->stopping) {
        if (client >= 0) ::close(client);
        return;
      }
      std::lock_guard lock(impl->mutex);
      impl->open_fds.push_back(client);
      impl->connections.emplace_back([impl, client] { impl->relay(client); });
    }
  });
}

// Order matters. It sets the stop flag, then wakes and joins the acceptor. Next it shuts every
// open socket so relay loops and handshakes return, and joins them. Only then does it close
// descriptors and free the context they use.
TlsRelay::~TlsRelay() {
  impl_->stopping = true;
  ::shutdown(impl_->listener, SHUT_RDWR);
  impl_->acceptor.join();
  ::close(impl_->listener);
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mutex);
    // Shutdown rather than close here, so no descriptor number is reused while a relay thread may
    // still hold it.
    for (const int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    connections.swap(impl_->connections);
  }
  for (auto& connection : connections) connection.join();
  for (const int fd : impl_->open_fds) ::close(fd);
  SSL_CTX_free(impl_->context);
  std::error_code ignored;
  std::filesystem::remove(impl_->ca_file, ignored);
}

std::string TlsRelay::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

const std::filesystem::path& TlsRelay::ca_file() const { return impl_->ca_file; }

}  // namespace korvane::testing
