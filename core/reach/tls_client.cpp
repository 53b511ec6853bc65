#include "reach/tls_client.hpp"

#include <array>
#include <utility>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/ip_address.hpp"
#include "crypto/tls_library.hpp"
#include "crypto/web_roots.hpp"

namespace orva::core {

namespace {

constexpr std::size_t kReadChunk = 16'384;

bool is_dns_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_dns_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t start = 0;
    while (start <= host.size()) {
        auto dot = host.find('.', start);
        auto label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!is_dns_label_char(c)) return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return true;
}

/// Adds every certificate of the PEM text to the store; the number added.
int add_pem_certificates(X509_STORE* store, std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return 0;
    int added = 0;
    while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, certificate) == 1) ++added;
        X509_free(certificate);
    }
    ERR_clear_error();  // the end of the text reads as an error
    BIO_free(bio);
    return added;
}

SSL_CTX* make_context(const TlsClientSettings& settings) {
    start_tls_library();
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) return nullptr;
    X509_STORE* store = X509_STORE_new();
    std::string_view pem = settings.roots_pem.empty() ? built_in_web_roots() : std::string_view(settings.roots_pem);
    if (store == nullptr || add_pem_certificates(store, pem) == 0 ||
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1) {
        X509_STORE_free(store);
        SSL_CTX_free(context);
        return nullptr;
    }
    SSL_CTX_set_cert_store(context, store);  // the context owns the store from here
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    return context;
}

bool name_the_server(SSL* ssl, const TlsServerName& name) {
    if (name.is_ip) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.text.c_str()) == 1;
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(ssl, name.text.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, name.text.c_str()) == 1;
}

}  // namespace

std::optional<TlsServerName> tls_server_name(std::string_view host) {
    if (auto ip = parse_ip_address(host)) return TlsServerName{ip_address_text(*ip), true};
    if (!is_dns_name(host)) return std::nullopt;
    return TlsServerName{std::string(host), false};
}

Result<TlsClient> TlsClient::create(const TlsServerName& name, const TlsClientSettings& settings) {
    SSL_CTX* context = make_context(settings);
    if (context == nullptr) return fail(CoreError::crypto());
    SSL* ssl = SSL_new(context);
    BIO* input = BIO_new(BIO_s_mem());
    BIO* output = BIO_new(BIO_s_mem());
    if (ssl == nullptr || input == nullptr || output == nullptr) {
        BIO_free(input);
        BIO_free(output);
        SSL_free(ssl);
        SSL_CTX_free(context);
        return fail(CoreError::crypto());
    }
    SSL_set_bio(ssl, input, output);  // the connection owns both buffers from here
    TlsClient client(context, ssl, input, output);
    if (!name_the_server(ssl, name)) return fail(CoreError::crypto());
    SSL_set_connect_state(ssl);
    return client;
}

TlsClient::TlsClient(TlsClient&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      input_(std::exchange(other.input_, nullptr)),
      output_(std::exchange(other.output_, nullptr)),
      ended_(other.ended_) {}

TlsClient& TlsClient::operator=(TlsClient&& other) noexcept {
    if (this != &other) {
        SSL_free(ssl_);
        SSL_CTX_free(context_);
        context_ = std::exchange(other.context_, nullptr);
        ssl_ = std::exchange(other.ssl_, nullptr);
        input_ = std::exchange(other.input_, nullptr);
        output_ = std::exchange(other.output_, nullptr);
        ended_ = other.ended_;
    }
    return *this;
}

TlsClient::~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
}

TlsClient::Step TlsClient::handshake() {
    int rc = SSL_do_handshake(ssl_);
    if (rc == 1) return Step::Done;
    int error = SSL_get_error(ssl_, rc);
    ERR_clear_error();
    return error == SSL_ERROR_WANT_READ ? Step::NeedsInput : Step::Failed;
}

bool TlsClient::feed(ByteView records) {
    return records.empty() ||
           BIO_write(input_, records.data(), static_cast<int>(records.size())) == static_cast<int>(records.size());
}

bool TlsClient::receive(ByteView records, Bytes& plaintext) {
    if (ended_) return false;
    if (!feed(records)) {
        ended_ = true;
        return false;
    }
    std::array<std::uint8_t, kReadChunk> chunk;
    while (true) {
        int n = SSL_read(ssl_, chunk.data(), static_cast<int>(chunk.size()));
        if (n > 0) {
            plaintext.insert(plaintext.end(), chunk.begin(), chunk.begin() + n);
            continue;
        }
        int error = SSL_get_error(ssl_, n);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ) {
            // A key update the server asked for goes out only with a write: an empty one sends it.
            if (SSL_get_key_update_type(ssl_) != SSL_KEY_UPDATE_NONE) {
                (void)SSL_write(ssl_, chunk.data(), 0);
                ERR_clear_error();
            }
            return true;
        }
        ended_ = true;  // the closing alert, a fatal alert or a bad record
        return false;
    }
}

bool TlsClient::send(ByteView plaintext) {
    if (plaintext.empty()) return true;
    int n = SSL_write(ssl_, plaintext.data(), static_cast<int>(plaintext.size()));
    ERR_clear_error();
    return n == static_cast<int>(plaintext.size());
}

void TlsClient::close() {
    (void)SSL_shutdown(ssl_);
    ERR_clear_error();
}

bool TlsClient::has_records() const { return BIO_ctrl_pending(output_) > 0; }

Bytes TlsClient::take_records() {
    Bytes out(BIO_ctrl_pending(output_));
    if (out.empty()) return out;
    int n = BIO_read(output_, out.data(), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

}  // namespace orva::core
