#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

namespace quillory {

// The daily backup of one library scope into a folder the user chose: one library archive per
// calendar day (the machine's time zone), the newest seven kept, and an older one deleted only
// while its bytes are still exactly what was written. The setup (the folder and the backups it
// tracks) lives in "DailyBackup.plist", a binary property list beside the scope's library file.
//
// The folder is remembered as a bookmark: its path with its device and inode numbers. It
// resolves while the path names a folder; it is stale when the inode changed (the folder was
// replaced), and is then renewed by the next run that completes.
//
// Every operation takes the scope's library file, is synchronous, runs on the files queue and
// throws HostError: the refusals below in the "Quillory.Account" domain, the archive writer's
// messages, and file, property-list and JSON failures in the platform's words.
namespace DailyNotebookBackup {

// Records `folder` as the scope's backup folder. Choosing the folder already recorded keeps the
// history of backups it tracks; another folder starts a fresh one and never touches the old
// folder. "Chưa có quyền truy cập thư mục đã chọn." when the folder is missing or not writable.
void select(const std::filesystem::path& folder, const std::filesystem::path& library);

// {} when no folder is set, else {"folder": its name, "last": the newest backup's date in
// milliseconds since 1970 with its fraction, or 0 when there is none}.
nlohmann::json status(const std::filesystem::path& library);

// Forgets the folder; the backups already written stay.
void stop(const std::filesystem::path& library);

// Writes today's backup unless one was written today already (`force` writes it anyway and
// retires the earlier one of the day). False when no folder is set, there is no library yet,
// or none was due. "Hãy chọn lại thư mục sao lưu." when the folder can no longer be written.
// A run that fails leaves the setup file and every earlier backup untouched, and no temporary
// file behind.
bool run(const std::filesystem::path& library, bool force);

// The setup file of a library.
std::filesystem::path setupFile(const std::filesystem::path& library);

}  // namespace DailyNotebookBackup

}  // namespace quillory
