// Starts the fake identity service, the fake Google (OAuth and Drive), the fake Microsoft sign-in
// page and the fake document database (shared notebooks and the safety inbox of content
// reports) on loopback and writes a configuration that points quillory and quillory-bridge at
// them, so the sign-in, Drive, report and shared-notebook panels can be tried by hand without
// real accounts:
//
//   build/default/tools/quillory-fakes /tmp/fakes.json
//   build/default/tools/quillory --config /tmp/fakes.json
//
// Two students can sign in, each with a verified address: "lan@example.com" (password
// "a-good-password") and "minh@example.com" (password "another-good-one"). Google consents as
// whichever of them the sheet's account chooser names (the first by default); two windows, each
// with its own HOME, share a notebook between them. Microsoft signs in as "lan@outlook.com":
// a profile of its own, or Lan's once linked to it. The template store offers two templates
// made from the sample PDFs; their ids, sizes and SHA-256 digests are printed for the
// reference page's template list. Runs until interrupted.

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "core/Config.h"
#include "core/Digest.h"
#include "fakes/FakeDrive.h"
#include "fakes/FakeFirestore.h"
#include "fakes/FakeGoogle.h"
#include "fakes/FakeIdentityService.h"
#include "fakes/FakeMicrosoftAuthorization.h"
#include "fakes/FakeReportInbox.h"
#include "fakes/FakeTemplateStore.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

// --- template store ----------------------------------------------------------------------------

// Serves sample PDFs as store templates on the identity fake's server (the account web site)
// and prints what the reference page's template list needs for each: id, bytes and SHA-256.
// A sample that cannot be read is left out with a note; the other fakes run all the same.
std::unique_ptr<quillory::fakes::FakeTemplateStore> startTemplates(
    quillory::fakes::FakeIdentityService& identity) {
    struct Sample {
        const char* id;
        const char* file;
    };
    const Sample samples[] = {
        {"one-page-notes", "minimal-document.pdf"},
        {"four-page-notes", "pdflatex-4-pages.pdf"},
    };
    auto store = std::make_unique<quillory::fakes::FakeTemplateStore>(identity);
    std::printf("Templates in the store (id, bytes, SHA-256):\n");
    for (const Sample& sample : samples) {
        const std::string path = std::string(QUILLORY_FIXTURES_DIR) + "/pdf/" + sample.file;
        std::ifstream in(path, std::ios::binary);
        std::ostringstream read;
        read << in.rdbuf();
        std::string bytes = read.str();
        if (!in || bytes.empty()) {
            std::fprintf(stderr, "No template %s: cannot read %s\n", sample.id, path.c_str());
            continue;
        }
        std::printf("  %s %zu %s\n", sample.id, bytes.size(), quillory::sha256Hex(bytes).c_str());
        store->add(sample.id, std::move(bytes));
    }
    return store;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quillory;
    if (argc != 2) {
        std::fputs("usage: quillory-fakes CONFIG.json\n", stderr);
        return 2;
    }
    const std::string email = "lan@example.com";
    const std::string password = "a-good-password";
    const std::string friendEmail = "minh@example.com";
    const std::string friendPassword = "another-good-one";

    fakes::FakeIdentityService identity;
    fakes::FakeFirestore firestore(identity);
    const fakes::FakeReportInbox reports(firestore);
    fakes::FakeGoogle google;
    fakes::FakeMicrosoftAuthorization microsoft;
    fakes::FakeDrive drive(google.server(), [&google](std::string_view token) {
        std::optional<fakes::DriveCaller> caller;
        if (const auto who = google.caller(token)) {
            caller = fakes::DriveCaller{who->subject, who->email, who->scopes};
        }
        return caller;
    });
    const std::string uid = identity.addUser(email, password, "Lan");
    const std::string friendUid = identity.addUser(friendEmail, friendPassword, "Minh");
    identity.verifyEmail(uid);
    identity.verifyEmail(friendUid);
    google.addAccount({"110248495921238986420", email});
    google.addAccount({"220000000000000000002", friendEmail});
    // Microsoft signs in as Lan's Microsoft account: a new profile the first time, or the one
    // it is linked to.
    microsoft.addAccount({"00000000-0000-0000-6a1b-3c2d4e5f6a7b", "lan@outlook.com", "Lan"});
    identity.useMicrosoft(microsoft);

    Config transport;
    identity.applyTo(transport);
    google.applyTo(transport);
    firestore.applyTo(transport);
    // The window's sign-in sheet is a web view: it reaches the fake's pages as localhost.
    const std::string accounts = "https://localhost:" + std::to_string(google.server().port());
    google.patchClaims({{"iss", accounts}});
    identity.trustGoogleClient(std::string(fakes::FakeGoogle::clientId),
                               "localhost:" + std::to_string(google.server().port()));
    microsoft.setBase("https://localhost:" + std::to_string(microsoft.server().port()));
    microsoft.applyTo(transport);
    const nlohmann::json config = {{"vault", "file"},
                                   {"tls", {{"extraCA", transport.extraCA->string()}}},
                                   {"connectTo", transport.connectTo},
                                   {"services", {{"googleAccounts", accounts}}},
                                   {"google", transport.googleInfo}};
    std::ofstream(argv[1]) << config.dump(2) << "\n";

    std::printf("Fakes are running. Configuration: %s\n", argv[1]);
    std::printf("Sign in as %s with the password %s (uid %s),\n", email.c_str(), password.c_str(),
                uid.c_str());
    std::printf("or as %s with the password %s (uid %s).\n", friendEmail.c_str(),
                friendPassword.c_str(), friendUid.c_str());
    const auto templates = startTemplates(identity);
    std::printf("Stop with Ctrl+C.\n");
    std::fflush(stdout);
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    while (g_stop == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return 0;
}
