/*
 * Gives library tests a fixture that drives one NotebookFiles directly, without the bridge, over a
 * private temporary data folder. SetUp installs an in-memory secret store as the shared vault
 * before constructing NotebookFiles, and TearDown destroys NotebookFiles before uninstalling the
 * store, so the files object never outlives the vault it was built with. Tests sign in and out
 * through that vault, send requests with call, capture refusals with errorOf, and plant PDFs and
 * library texts with the static helpers.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "account/AccountVault.h"
#include "account/FakeSecretStore.h"
#include "core/HostError.h"
#include "core/FileText.h"
#include "core/TempFolder.h"
#include "core/ThrownError.h"
#include "core/Uuid.h"
#include "library/NotebookFiles.h"
#include "library/NotebookPDFStore.h"

namespace quillory::testing {

namespace fs = std::filesystem;
using nlohmann::json;

inline fs::path fixturePdf(const char* name) {
    return fs::path(QUILLORY_FIXTURES_DIR) / "pdf" / name;
}

// A private data folder and temporary folder, an in-memory secret store (signed out), and one
// NotebookFiles over them.
class LibraryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        AccountVault::install(std::make_shared<FakeSecretStore>());
        fs::create_directories(temp());
        files = std::make_unique<NotebookFiles>(locations());
    }
    void TearDown() override {
        files.reset();
        AccountVault::install(nullptr);
    }

    // The data folder, the config file and the temporary folder all sit inside the fixture's own
    // folder, so nothing outside it is read or written.
    Locations locations() const {
        return Locations{folder / "data", folder / "config.json", folder / "tmp"};
    }
    fs::path temp() const { return folder / "tmp"; }
    // The guest library lives directly under this root; a signed-in account's library sits under
    // Accounts/<uid> beneath it.
    fs::path root() const { return folder / "data" / "QuilloryStudyTrial"; }
    fs::path guestLibrary() const { return root() / "Library.json"; }

    static void signIn(const std::string& uid) {
        NotebookLogin login;
        login.uid = uid;
        login.token = "token";
        login.refresh = "refresh";
        AccountVault::shared().store(login);
    }
    static void signOut() { AccountVault::shared().store(std::nullopt); }

    // Also sets "op" inside the request, so the request always names the operation it is performed
    // as.
    json call(const std::string& op, json request) {
        request["op"] = op;
        return files->perform(op, request);
    }
    // Expects the call to throw and returns the thrown error's message.
    std::string errorOf(const std::string& op, json request) {
        return thrownBy([&] { call(op, std::move(request)); }).message();
    }

    // A new PDF in the store of `library` holding `bytes`; returns its reference.
    static std::string storePdf(const fs::path& library, std::string_view bytes) {
        // A lowercase random id, because a reference with an uppercase id is refused.
        const std::string id = Uuid::random().lowercase();
        fs::create_directories(NotebookPDFStore::directory(library));
        const std::string reference = std::string(NotebookPDFStore::prefix) + id;
        writeFile(NotebookPDFStore::file(reference, library), bytes);
        return reference;
    }

    static std::string libraryText(std::int64_t revision, const json& books = json::array()) {
        return json{{"version", 1}, {"revision", revision}, {"books", books}}.dump();
    }

    TempFolder folder;
    std::unique_ptr<NotebookFiles> files;
};

}  // namespace quillory::testing
