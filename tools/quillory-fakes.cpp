// Starts the fake identity service, the fake Google (OAuth, Drive and Calendar), the fake
// Microsoft sign-in page and the fake document database (shared notebooks and the safety inbox
// of content reports) on loopback and writes a configuration that points quillory and
// quillory-bridge at them, so the sign-in, Drive, Calendar, report and shared-notebook panels can
// be tried by hand without real accounts:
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
// reference page's template list. Google Calendar answers for both students: each has a primary
// calendar, Lan also a class calendar she may write to and the holiday calendar she may read.
// Lines typed on standard input turn the Calendar's failure knobs: "401" (the next request is
// refused once), "stall" (requests are held for a minute), "redirect", "oversize" (replies of
// 13 MiB) and "normal". PubChem and the NCI structure resolver know a few compounds for the
// study panel's look-up (aspirin as CID 2244; ethanol "CCO", benzene "c1ccccc1", acetic acid
// "CC(=O)O" as SMILES); lines beginning with "compound " turn their knobs the same way:
// "compound stall", "compound redirect", "compound oversize" (256,001 bytes, declared),
// "compound stream" (256,001 bytes, chunked), "compound badutf8", "compound normal".
// Runs until interrupted.

#include <poll.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "core/Config.h"
#include "core/Digest.h"
#include "core/Time.h"
#include "fakes/FakeChemistry.h"
#include "fakes/FakeDrive.h"
#include "fakes/FakeFirestore.h"
#include "fakes/FakeGoogle.h"
#include "fakes/FakeGoogleCalendar.h"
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

// --- Google Calendar ---------------------------------------------------------------------------

// Calendars and a week of events around now for the two students.
void seedCalendars(quillory::fakes::FakeGoogleCalendar& calendar, const std::string& lan,
                   const std::string& lanEmail, const std::string& minh,
                   const std::string& minhEmail) {
    using quillory::timefmt::formatIso8601;
    const auto at = [](int days, int hours) {
        const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
        return nlohmann::json{{"dateTime", formatIso8601(today + std::chrono::days(days) +
                                                         std::chrono::hours(hours))}};
    };
    calendar.addPrimary(lan, lanEmail);
    calendar.addPrimary(minh, minhEmail);
    const std::string classes =
        calendar.addCalendar("c_12a1schedule@group.calendar.google.com", "Lịch học lớp 12A1",
                             {{lan, "writer"}, {minh, "reader"}});
    const std::string holidays =
        calendar.addCalendar("vi.vietnamese#holiday@group.v.calendar.google.com",
                             "Ngày lễ ở Việt Nam", {{lan, "reader"}});
    calendar.addEvent(lanEmail,
                      {{"summary", "Ôn tập Hóa học"}, {"start", at(0, 13)}, {"end", at(0, 15)}});
    calendar.addEvent(lanEmail,
                      {{"summary", "Làm bài tập Toán"}, {"start", at(1, 12)}, {"end", at(1, 13)}});
    calendar.addEvent(
        classes, {{"summary", "Kiểm tra 15 phút Vật lý"}, {"start", at(2, 1)}, {"end", at(2, 2)}});
    calendar.addEvent(classes, {{"summary", "Ngữ văn"}, {"start", at(3, 2)}, {"end", at(3, 4)}});
    calendar.addEvent(holidays, {{"summary", "Ngày Nhà giáo Việt Nam"},
                                 {"start", {{"date", "2026-11-20"}}},
                                 {"end", {{"date", "2026-11-21"}}}});
    calendar.addEvent(minhEmail,
                      {{"summary", "Học nhóm"}, {"start", at(1, 10)}, {"end", at(1, 11)}});
}

// Turns the Calendar's failure knobs as one line of standard input says.
void turnCalendarKnob(quillory::fakes::FakeGoogleCalendar& calendar, const std::string& line) {
    calendar.unauthorizedOnce(0);
    calendar.redirect(std::nullopt);
    calendar.stall(false);
    calendar.oversize(std::nullopt);
    if (line == "401") {
        calendar.unauthorizedOnce(1);
    } else if (line == "stall") {
        calendar.stall(true, std::chrono::minutes(1));
    } else if (line == "redirect") {
        calendar.redirect("https://www.googleapis.com/calendar/v3/users/me/calendarList");
    } else if (line == "oversize") {
        calendar.oversize(13 << 20);
    } else if (line != "normal") {
        std::printf("Calendar knobs: 401, stall, redirect, oversize, normal\n");
        std::fflush(stdout);
        return;
    }
    std::printf("Calendar: %s\n", line.c_str());
    std::fflush(stdout);
}

// --- compound look-up -------------------------------------------------------------------------

void seedChemistry(quillory::fakes::FakePubChem& pubchem, quillory::fakes::FakeCactus& cactus) {
    pubchem.addCompound(2244, {{"IUPACName", "2-acetyloxybenzoic acid"},
                               {"Title", "Aspirin"},
                               {"MolecularFormula", "C9H8O4"}});
    pubchem.addCompound(
        702, {{"IUPACName", "ethanol"}, {"Title", "Ethanol"}, {"MolecularFormula", "C2H6O"}});
    pubchem.addCompound(
        241, {{"IUPACName", "benzene"}, {"Title", "Benzene"}, {"MolecularFormula", "C6H6"}});
    cactus.addStructure("CCO", "ethanol", {"ethanol", "Ethyl alcohol", "Alcohol", "64-17-5"});
    cactus.addStructure("c1ccccc1", "benzene", {"benzene", "Benzol", "71-43-2"});
    cactus.addStructure("CC(=O)O", "acetic acid", {"acetic acid", "Ethanoic acid", "64-19-7"});
}

// Turns both chemistry fakes' knobs as one line of standard input ("compound …") says.
void turnCompoundKnob(quillory::fakes::FakePubChem& pubchem, quillory::fakes::FakeCactus& cactus,
                      const std::string& knob) {
    for (quillory::fakes::ChemistryKnobs* fake :
         {static_cast<quillory::fakes::ChemistryKnobs*>(&pubchem),
          static_cast<quillory::fakes::ChemistryKnobs*>(&cactus)}) {
        fake->redirect(std::nullopt);
        fake->stall(false);
        fake->fill(std::nullopt);
        fake->badUtf8(false);
        if (knob == "stall") {
            fake->stall(true, std::chrono::minutes(1));
        } else if (knob == "redirect") {
            fake->redirect("https://example.com/moved");
        } else if (knob == "oversize") {
            fake->fill(256'001);
        } else if (knob == "stream") {
            fake->fill(256'001, quillory::fakes::Framing::chunked);
        } else if (knob == "badutf8") {
            fake->badUtf8(true);
        }
    }
    if (knob != "stall" && knob != "redirect" && knob != "oversize" && knob != "stream" &&
        knob != "badutf8" && knob != "normal") {
        std::printf(
            "Compound knobs: compound stall, redirect, oversize, stream, badutf8, normal\n");
    } else {
        std::printf("Compound look-up: %s\n", knob.c_str());
    }
    std::fflush(stdout);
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
    fakes::FakeGoogleCalendar calendar(google);
    fakes::FakePubChem pubchem;
    fakes::FakeCactus cactus;
    seedChemistry(pubchem, cactus);
    const std::string uid = identity.addUser(email, password, "Lan");
    const std::string friendUid = identity.addUser(friendEmail, friendPassword, "Minh");
    identity.verifyEmail(uid);
    identity.verifyEmail(friendUid);
    google.addAccount({"110248495921238986420", email});
    google.addAccount({"220000000000000000002", friendEmail});
    seedCalendars(calendar, "110248495921238986420", email, "220000000000000000002", friendEmail);
    // Microsoft signs in as Lan's Microsoft account: a new profile the first time, or the one
    // it is linked to.
    microsoft.addAccount({"00000000-0000-0000-6a1b-3c2d4e5f6a7b", "lan@outlook.com", "Lan"});
    identity.useMicrosoft(microsoft);

    Config transport;
    identity.applyTo(transport);
    google.applyTo(transport);
    firestore.applyTo(transport);
    pubchem.applyTo(transport);
    cactus.applyTo(transport);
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
    std::printf(
        "Google Calendar knobs on standard input: 401, stall, redirect, oversize, normal.\n");
    std::printf(
        "Compound look-up knobs: compound stall, redirect, oversize, stream, badutf8, "
        "normal.\n");
    std::printf("Stop with Ctrl+C.\n");
    std::fflush(stdout);

    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    bool input = true;
    while (g_stop == 0) {
        pollfd ready{0, POLLIN, 0};
        if (input && ::poll(&ready, 1, 200) == 1) {
            std::string line;
            if (std::getline(std::cin, line)) {
                if (line.starts_with("compound ")) {
                    turnCompoundKnob(pubchem, cactus, line.substr(9));
                } else {
                    turnCalendarKnob(calendar, line);
                }
            } else {
                input = false;
            }
        } else if (!input) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    return 0;
}
