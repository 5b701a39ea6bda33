#include "app/CalendarOperations.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "account/AccountVault.h"
#include "app/BridgeServices.h"
#include "app/WindowPort.h"
#include "core/Executors.h"
#include "core/HostError.h"
#include "study/DeviceStudyTools.h"

namespace quillory {

namespace {

using json = nlohmann::json;

constexpr const char* kOtherWindowOpen = "Đóng cửa sổ khác trước khi mở lịch.";

// What the dialog's buttons may change; everything else of the request comes from the event.
constexpr const char* kEditableFields[] = {"title",    "start", "end",     "allDay",
                                           "location", "notes", "reminder"};

// Runs `op` of the study tools on a task with `request`; `done` hears the refusal on the main
// thread, none when it went through.
void runFromDialog(DeviceStudyTools& tools, std::string op, json request,
                   WindowPort::EventDialog::Done done) {
    // `done` (and what it holds of the window) travels on to the main thread and is released
    // there, never on the task's thread.
    serviceTasks().submit([&tools, op = std::move(op), request = std::move(request),
                           done = std::move(done)]() mutable {
        std::optional<std::string> refusal;
        try {
            tools.perform(op, request, StudyWindow{});
        } catch (const HostError& error) {
            refusal = error.message();
        } catch (const std::exception& error) {
            refusal = error.what();
        } catch (...) {
            refusal = "Thao tác không hợp lệ.";
        }
        MainThread::post(
            [done = std::move(done), refusal = std::move(refusal)] { done(refusal); });
    });
}

WindowPort::EventDialog dialogFor(DeviceStudyTools& tools, const DeviceStudyTools::Found& found,
                                  bool edit) {
    const json row = found.event.row();
    // The request the dialog's buttons send: the event as shown, in the current library.
    json base = {{"calendar", found.event.calendar},
                 {"id", found.event.id},
                 {"originalStart", found.event.start},
                 {"version", found.event.version}};

    WindowPort::EventDialog dialog;
    dialog.event = row;
    dialog.calendarTitle = found.calendar.title;
    dialog.editable = found.calendar.writable && !found.event.advanced;
    dialog.startEditing = edit && dialog.editable;
    dialog.save = [&tools, base, row](json fields, WindowPort::EventDialog::Done done) {
        json request = base;
        request["scope"] = currentScope();
        for (const char* key : kEditableFields) {
            request[key] = fields.is_object() && fields.contains(key) ? fields[key] : row[key];
        }
        runFromDialog(tools, "calendarSave", std::move(request), std::move(done));
    };
    dialog.remove = [&tools, base](WindowPort::EventDialog::Done done) {
        json request = base;
        request["scope"] = currentScope();
        runFromDialog(tools, "calendarDelete", std::move(request), std::move(done));
    };
    return dialog;
}

}  // namespace

void addCalendarOperations(BridgeServices& services, DeviceStudyTools& tools) {
    services.studyTools = [&tools](const std::string& op, const json& request,
                                   const StudyWindow& window) {
        return tools.perform(op, request, window);
    };
    services.windowOperations["calendarOpen"] = [&tools](const std::string&, const json& request,
                                                         const WindowContext& context,
                                                         const BridgeReply& reply) {
        serviceTasks().submit([&tools, request, window = context.window, reply]() mutable {
            std::shared_ptr<DeviceStudyTools::Found> found;
            try {
                found = std::make_shared<DeviceStudyTools::Found>(tools.findEvent(request));
            } catch (...) {
                const std::exception_ptr failure = std::current_exception();
                reply.answer([&]() -> json { std::rethrow_exception(failure); });
                return;
            }
            const bool edit = request.is_object() && request.value("edit", json()) == true;
            MainThread::post([&tools, window = std::move(window), reply, found, edit] {
                // Another dialog may have opened while the event was looked up.
                if (window->presentsSomething()) {
                    reply.reject(kOtherWindowOpen);
                    return;
                }
                reply.resolve(window->showEvent(dialogFor(tools, *found, edit)));
            });
        });
    };
}

}  // namespace quillory
