// ctest-labels: gui
// The page view's guard on the real engine: a permission is refused without a live grant and
// allowed within one, refused while the page is on its way elsewhere; an expired certificate of a
// loopback https site stops the page with the reason in words; a site that hangs up gets a plain
// sentence.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <thread>

#include <gtk/gtk.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include "engine/webkitgtk/gtk_engine.hpp"
#include "engine/webkitgtk/gtk_loop.hpp"
#include "app/lifecycle.hpp"
#include "app/loop.hpp"
#include "app/privacy.hpp"
#include "privacy/local_guard.hpp"
#include "support/main_context.hpp"
#include "support/page_server.hpp"
#include "support/process.hpp"
#include "support/sim_window.hpp"
#include "support/xvfb.hpp"

namespace orva::desktop::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kAskLocation[] =
    "window.answer='';navigator.geolocation.getCurrentPosition(function(){window.answer='position'},"
    "function(e){window.answer='error '+e.code},{timeout:2000});1";

PageReply site_page(const std::string& line) {
    if (line.find("/slow.html") != std::string::npos) {
        std::this_thread::sleep_for(3s);
        return {"200 OK", "<!doctype html><title>Slow</title>"};
    }
    return {"200 OK", "<!doctype html><title>Site</title><p>site"};
}

/// A server certificate for 127.0.0.1 signed by a test CA made now, that expired yesterday.
struct ExpiredCertificate {
    fs::path dir = orva::test::make_temp_dir();
    fs::path cert = dir / "server.pem", key = dir / "server.key";
    bool ok = false;
    ExpiredCertificate() {
        auto d = [&](const char* name) { return (dir / name).string(); };
        std::ofstream(d("ext.cnf")) << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
        auto run = [](std::vector<std::string> argv) { return orva::test::run_process(argv).exit_code == 0; };
        ok = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", d("ca.key"), "-out", d("ca.pem"), "-subj", "/CN=Orva test CA", "-days", "2", "-addext",
                  "basicConstraints=critical,CA:TRUE"}) &&
             run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                  key.string(), "-out", d("server.csr"), "-subj", "/CN=127.0.0.1"}) &&
             run({"openssl", "x509", "-req", "-in", d("server.csr"), "-CA", d("ca.pem"), "-CAkey", d("ca.key"),
                  "-CAcreateserial", "-out", cert.string(), "-days", "-1", "-extfile", d("ext.cnf")});
    }
    ~ExpiredCertificate() { fs::remove_all(dir); }
};

/// An https site on loopback that shows the certificate and waits for the handshake to end.
class TlsSite {
public:
    explicit TlsSite(const ExpiredCertificate& certificate) : context_(SSL_CTX_new(TLS_server_method())) {
        ok_ = context_ && SSL_CTX_use_certificate_chain_file(context_, certificate.cert.c_str()) == 1 &&
              SSL_CTX_use_PrivateKey_file(context_, certificate.key.c_str(), SSL_FILETYPE_PEM) == 1;
        thread_ = std::thread([this] {
            for (;;) {
                auto connection = listener_.accept();
                if (!connection.valid() || stopping_) return;
                SSL* tls = SSL_new(context_);
                SSL_set_fd(tls, connection.fd());
                (void)SSL_accept(tls);  // the engine refuses the certificate
                SSL_free(tls);
            }
        });
    }
    ~TlsSite() {
        stopping_ = true;
        ::shutdown(listener_.socket.fd(), SHUT_RDWR);
        thread_.join();
        SSL_CTX_free(context_);
    }
    bool ok() const { return ok_; }
    std::uint16_t port() const { return listener_.port; }

private:
    SSL_CTX* context_;
    bool ok_ = false;
    std::atomic<bool> stopping_{false};
    orva::test::LoopbackListener listener_ = orva::test::LoopbackListener::open();
    std::thread thread_;
};

class Guard : public SimWindowTest {
protected:
    Guard() : SimWindowTest("guard") {}

    template <typename F>
    bool pump(F done, std::chrono::milliseconds limit = 20s) {
        return pump_until(done, limit);
    }
    void type_address(AppState& state, const std::string& address) {
        core::remember_typed_local_host(state.privacy.local_rule, address);
        state.views.page_view->load_uri(address);
    }
    /// Asks for the location and waits for the page's answer.
    std::string location_answer(AppState& state) {
        page_result(state, kAskLocation);
        std::string answer;
        pump([&] {
            answer = page_result(state, "window.answer");
            return answer != "\"\"";
        });
        return answer;
    }
};

TEST_F(Guard, PermissionsCertificatesAndFailedLoads) {
    // The shell's own proxy: it tunnels to loopback sites only for the typed page.
    ASSERT_NO_FATAL_FAILURE(open_shell_at_home(load_privacy_lists(), start_local_proxy));
    auto& state = *shell;

    // The engine keeps its first answer about the location for an origin, so each question below
    // is asked by a page of another port (the grants go by host), shown on screen: the engine
    // holds back what a hidden page asks.
    std::vector<std::unique_ptr<PageServer>> sites;
    auto fresh_page = [&] {
        sites.push_back(std::make_unique<PageServer>(site_page));
        auto address = "http://127.0.0.1:" + std::to_string(sites.back()->port()) + "/site.html";
        type_address(state, address);
        EXPECT_TRUE(pump([&] { return page_result(state, "location.href") == "\"" + address + "\""; }));
        EXPECT_TRUE(pump([&] {
            if (state.views.overlay) {
                state.views.overlay = false;
                layout_views(state);
            }
            return page_result(state, "document.visibilityState") == "\"visible\"";
        }));
    };

    // Without a grant the location is refused and the owner is asked.
    fresh_page();

    // The typed page's rights are its own: another client of the proxy, without the filter's
    // mark on its request, is refused the same local site.
    {
        auto client = orva::test::connect_loopback(*state.privacy.proxy_port);
        ASSERT_TRUE(client.valid());
        std::string site_address = "127.0.0.1:" + std::to_string(sites.back()->port());
        std::string request = "GET http://" + site_address + "/site.html HTTP/1.1\r\nHost: " + site_address +
                              "\r\n\r\n";
        ASSERT_EQ(::send(client.fd(), request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        char reply[64] = {};
        ASSERT_GT(::recv(client.fd(), reply, sizeof reply - 1, 0), 0);
        EXPECT_TRUE(std::string(reply).starts_with("HTTP/1.1 403")) << reply;
        EXPECT_TRUE(state.privacy.local_rule.local_targets_allowed->load());
    }
    EXPECT_EQ(location_answer(state), "\"error 1\"");
    ASSERT_TRUE(state.privacy.guard_report);
    EXPECT_EQ(state.privacy.guard_report->kind, GuardReport::Kind::PermissionAsked);
    EXPECT_EQ(state.privacy.guard_report->site, "127.0.0.1");
    EXPECT_EQ(state.privacy.guard_report->text, "location");
    EXPECT_EQ(state.privacy.guard_report->permission, 3u);

    // Within a grant the engine is allowed to look for a location (there is no source of one
    // here, so what the page hears then is the engine's) and the owner is not asked.
    EXPECT_EQ(state.privacy.protections->permissions_allowed.load(), 0u);
    state.privacy.permission_grants->grant("127.0.0.1", 3);
    state.privacy.guard_report.reset();
    fresh_page();
    EXPECT_NE(location_answer(state), "\"\"");
    EXPECT_EQ(state.privacy.protections->permissions_allowed.load(), 1u);
    EXPECT_FALSE(state.privacy.guard_report);

    // While the page is on its way to another address nothing is allowed, grant or not.
    fresh_page();
    page_result(state, "location.href='/slow.html';1");
    pump([] { return false; }, 300ms);
    EXPECT_EQ(location_answer(state), "\"error 1\"");
    EXPECT_EQ(state.privacy.protections->permissions_allowed.load(), 1u);
    ASSERT_TRUE(pump([&] { return state.visit.title == "Slow"; })) << state.visit.title;

    // A grant of another site allows nothing here.
    state.privacy.permission_grants->clear();
    state.privacy.permission_grants->grant("127.0.0.2", 3);
    fresh_page();
    EXPECT_EQ(location_answer(state), "\"error 1\"");
    EXPECT_EQ(state.privacy.protections->permissions_allowed.load(), 1u);

    // An expired certificate stops the page and says why.
    ExpiredCertificate certificate;
    ASSERT_TRUE(certificate.ok);
    TlsSite tls_site(certificate);
    ASSERT_TRUE(tls_site.ok());
    auto tls_port = std::to_string(tls_site.port());
    state.privacy.guard_report.reset();
    type_address(state, "https://127.0.0.1:" + tls_port + "/");
    ASSERT_TRUE(pump([&] { return state.privacy.guard_report.has_value(); }));
    EXPECT_EQ(state.privacy.guard_report->kind, GuardReport::Kind::CertificateError);
    EXPECT_EQ(state.privacy.guard_report->site, "127.0.0.1");
    EXPECT_EQ(state.privacy.guard_report->text, "its security certificate has expired");
    std::string shown;
    ASSERT_TRUE(pump([&] {
        shown = page_result(state, "(document.getElementById('reason')||{}).textContent||''");
        return shown != "\"\"";
    }));
    EXPECT_EQ(shown, "\"127.0.0.1 could not prove who it is: its security certificate has expired.\"");

    // A site that hangs up without an answer gets a plain sentence instead of the engine's page.
    orva::test::LoopbackListener hang_up = orva::test::LoopbackListener::open();
    std::thread hanging([&] {
        for (int i = 0; i < 8; ++i) {
            auto connection = hang_up.accept();
            if (!connection.valid()) return;
        }
    });
    state.privacy.guard_report.reset();
    type_address(state, "http://127.0.0.1:" + std::to_string(hang_up.port) + "/");
    ASSERT_TRUE(pump([&] { return state.privacy.guard_report.has_value(); }));
    EXPECT_EQ(state.privacy.guard_report->kind, GuardReport::Kind::NavigationError);
    EXPECT_NE(state.privacy.guard_report->text.find("The page could not be opened."), std::string::npos)
        << state.privacy.guard_report->text;
    ASSERT_TRUE(pump([&] {
        shown = page_result(state, "(document.getElementById('reason')||{}).textContent||''");
        return shown.find("could not be opened") != std::string::npos;
    })) << shown;
    ::shutdown(hang_up.socket.fd(), SHUT_RDWR);
    hanging.join();
}

}  // namespace
}  // namespace orva::desktop::test
