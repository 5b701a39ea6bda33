"use strict";

// Calendar panel of the reference page. The calendars on this computer: the access status with
// the buttons to ask for it and to open the host's permission settings, one chip per calendar in
// its colour (a click shows or hides it), and a week from Monday listing the events of the
// shown calendars per day, all-day events first. An event can be added, edited or deleted with
// the form here, or opened in the host's own event dialog (viewer or editor). The panel reloads
// when the window sends "quillorycalendar".
//
// Below, Google Calendar: connect and disconnect the Google account of the chosen scope, pick one
// of its calendars and see the same week there, add an event, rename or remove one. The scope
// is the console's "Phạm vi" field. Every refusal is shown as the host wrote it.
globalThis.QuilloryPanels = globalThis.QuilloryPanels || {};

QuilloryPanels.calendar = function mount(container, send) {
  const DAY = 86400000;
  const WEEKDAYS = ["Thứ Hai", "Thứ Ba", "Thứ Tư", "Thứ Năm", "Thứ Sáu", "Thứ Bảy", "Chủ Nhật"];
  const REPEATS = [["", "Không lặp"], ["daily", "Hằng ngày"], ["weekly", "Hằng tuần"],
                   ["monthly", "Hằng tháng"]];

  const el = (tag, props = {}, ...children) => {
    const node = Object.assign(document.createElement(tag), props);
    node.append(...children);
    return node;
  };
  const field = (label, input, grow = false) =>
    el("label", {className: grow ? "field grow" : "field"}, el("span", {textContent: label}), input);
  const button = (text, action, className = "") => {
    const node = el("button", {type: "button", textContent: text, className});
    node.addEventListener("click", () => {
      Promise.resolve(action(node)).catch(() => {});
    });
    return node;
  };
  // A colour dot; only a plain "#rrggbb" colour is taken from a calendar.
  const dot = (color) => {
    const node = el("span", {className: "calendar-dot"});
    node.style.background = /^#[0-9a-f]{6}$/i.test(String(color ?? "")) ? color : "#868e96";
    return node;
  };
  const scope = () => document.getElementById("scope")?.value || "guest";
  const messageOf = (error) => {
    if (error instanceof Error) {
      return error.message;
    }
    if (error && typeof error === "object" && "message" in error) {
      return String(error.message);
    }
    return String(error);
  };

  // ---- Dates (local time) ----------------------------------------------------------------------
  const pad = (n) => String(n).padStart(2, "0");
  const dayKey = (date) => `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
  const clockOf = (date) => `${pad(date.getHours())}:${pad(date.getMinutes())}`;
  const shortDay = (date) => `${pad(date.getDate())}/${pad(date.getMonth() + 1)}`;
  const addDays = (date, days) => new Date(date.getFullYear(), date.getMonth(), date.getDate() + days);
  function mondayOf(date) {
    const midnight = new Date(date.getFullYear(), date.getMonth(), date.getDate());
    return addDays(midnight, -((midnight.getDay() + 6) % 7));
  }
  // "yyyy-mm-dd" as a local date; null when it is not one.
  function parseDay(text) {
    const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text ?? "").trim());
    if (!match) {
      return null;
    }
    const date = new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3]));
    return dayKey(date) === match[0] ? date : null;
  }
  // "hh:mm" as minutes after midnight; null when it is not a time.
  function parseClock(text) {
    const match = /^(\d{1,2}):(\d{2})$/.exec(String(text ?? "").trim());
    if (!match || Number(match[1]) > 23 || Number(match[2]) > 59) {
      return null;
    }
    return Number(match[1]) * 60 + Number(match[2]);
  }

  let weekStart = mondayOf(new Date());
  const weekEnd = () => addDays(weekStart, 7);
  const weekLabel = el("span", {className: "calendar-week-label"});
  function showWeek() {
    const last = addDays(weekStart, 6);
    weekLabel.textContent = `${shortDay(weekStart)} – ${shortDay(last)}/${last.getFullYear()}`;
  }

  // ---- The week agenda, shared by both calendars ------------------------------------------------
  // `items`: {title, start, end, allDay, startDay, endDay (the last day), color, detail}; `actions`
  // makes the buttons of one item.
  function renderWeek(list, items, actions, emptyText) {
    const days = [];
    for (let i = 0; i < 7; ++i) {
      const day = addDays(weekStart, i);
      const key = dayKey(day);
      const from = day.getTime();
      const to = addDays(day, 1).getTime();
      const onDay = items.filter((item) => {
        if (item.allDay && item.startDay) {
          return item.startDay <= key && key <= (item.endDay || item.startDay);
        }
        return item.start < to && (item.end > from || (item.end === item.start && item.start >= from));
      });
      onDay.sort((a, b) => (b.allDay - a.allDay) || (a.start - b.start) ||
        String(a.title).localeCompare(String(b.title), "vi"));
      const rows = onDay.map((item) => {
        const when = item.allDay
          ? "Cả ngày"
          : `${clockOf(new Date(Math.max(item.start, from)))}–${item.end >= to ? "…" : clockOf(new Date(item.end))}`;
        const row = el("li", {className: "calendar-event"},
          dot(item.color),
          el("span", {className: "calendar-when", textContent: when}),
          el("span", {className: "calendar-what"},
            el("strong", {textContent: item.title || "(Không có tên)"}),
            item.detail ? el("span", {className: "hint", textContent: ` · ${item.detail}`}) : ""),
          el("span", {className: "calendar-actions"}, ...actions(item)));
        return row;
      });
      const today = key === dayKey(new Date());
      days.push(el("li", {className: today ? "calendar-day today" : "calendar-day"},
        el("h4", {textContent: `${WEEKDAYS[i]} ${shortDay(day)}`}),
        rows.length ? el("ul", {}, ...rows) : el("p", {className: "hint", textContent: "Không có sự kiện."})));
    }
    list.replaceChildren(...days);
    if (!items.length && emptyText) {
      list.prepend(el("li", {className: "calendar-note hint", textContent: emptyText}));
    }
  }

  // ---- Device calendar -------------------------------------------------------------------------
  const access = el("strong", {id: "calendar-access", textContent: "Chưa kiểm tra"});
  const deviceStatus = el("span", {id: "calendar-message", className: "status", role: "status"});
  const chips = el("div", {id: "calendar-chips", className: "calendar-chips"});
  const week = el("ul", {id: "calendar-week", className: "calendar-week"});
  let calendars = [];
  let rows = [];
  const hidden = new Set();

  const ACCESS_TEXT = {
    none: "Chưa hỏi", full: "Được phép", denied: "Bị từ chối", limited: "Chỉ được ghi",
  };
  const calendarOf = (id) => calendars.find((calendar) => calendar.id === id);

  function say(node, text, kind = "") {
    node.textContent = text;
    node.className = kind ? `status ${kind}` : "status";
  }

  // Runs one step while the section's buttons are disabled; shows the host's refusal as it is.
  async function runIn(section, status, label, work) {
    const buttons = [...section.querySelectorAll("button")];
    for (const node of buttons) {
      node.disabled = true;
    }
    say(status, `${label}…`);
    try {
      await work();
      say(status, `${label}: xong`, "ok");
      return true;
    } catch (error) {
      say(status, messageOf(error), "bad");
      return false;
    } finally {
      for (const node of buttons) {
        node.disabled = false;
      }
    }
  }

  function showAccess(status) {
    access.textContent = ACCESS_TEXT[status] ?? String(status);
    access.className = status === "full" ? "ok" : status === "denied" ? "bad" : "";
    access.dataset.status = String(status);
  }

  function renderChips() {
    chips.replaceChildren(...calendars.map((calendar) => {
      const chip = el("button", {type: "button", className: "calendar-chip",
        title: `${calendar.source || "Trên máy"}${calendar.writable ? "" : " · chỉ xem"}`},
        dot(calendar.color),
        calendar.title || calendar.id);
      chip.dataset.id = calendar.id;
      chip.setAttribute("aria-pressed", hidden.has(calendar.id) ? "false" : "true");
      chip.addEventListener("click", () => {
        if (hidden.has(calendar.id)) {
          hidden.delete(calendar.id);
        } else {
          hidden.add(calendar.id);
        }
        renderChips();
        loadWeek().catch(() => {});
      });
      return chip;
    }));
    if (!calendars.length) {
      chips.append(el("span", {className: "hint", textContent: "Chưa có lịch nào."}));
    }
    fillCalendarChoice();
  }

  function deviceActions(row) {
    const nodes = [
      button("Mở", () => openInDialog(row, false), "small"),
    ];
    if (row.writable && !row.advanced) {
      nodes.push(button("Sửa trong cửa sổ", () => openInDialog(row, true), "small"));
      nodes.push(button("Sửa", () => form.edit(row), "small"));
      nodes.push(button("Xóa", (node) => removeEvent(row, node), "small"));
    }
    return nodes;
  }

  function renderDeviceWeek() {
    const items = rows.map((row) => ({
      ...row,
      color: calendarOf(row.calendar)?.color,
      detail: [row.location, calendarOf(row.calendar)?.title].filter(Boolean).join(" · "),
    }));
    const status = access.dataset.status;
    renderWeek(week, items, deviceActions, status === "full" || status === undefined ? ""
      : "Quillory chưa được phép đọc lịch trên máy này.");
  }

  async function loadWeek() {
    if (access.dataset.status !== "full") {
      rows = [];
      renderDeviceWeek();
      return;
    }
    const ids = calendars.map((calendar) => calendar.id).filter((id) => !hidden.has(id));
    const reply = await send({op: "calendarEvents", from: weekStart.getTime(), to: weekEnd().getTime(), ids});
    rows = Array.isArray(reply) ? reply : [];
    renderDeviceWeek();
  }

  async function loadDevice(refresh = false) {
    const status = await send({op: "calendarStatus"});
    showAccess(status);
    if (status !== "full") {
      calendars = [];
      renderChips();
      rows = [];
      renderDeviceWeek();
      return;
    }
    const reply = await send({op: "calendarSources", refresh});
    calendars = Array.isArray(reply) ? reply : [];
    renderChips();
    await loadWeek();
  }

  // One reload at a time; window events that arrive meanwhile make one more.
  let reloading = null;
  let again = false;
  function reload(refresh = false) {
    if (reloading) {
      again = true;
      return reloading;
    }
    reloading = (async () => {
      try {
        do {
          again = false;
          await loadDevice(refresh);
        } while (again);
        say(deviceStatus, "");
      } catch (error) {
        say(deviceStatus, messageOf(error), "bad");
      } finally {
        reloading = null;
      }
    })();
    return reloading;
  }

  const eventRequest = (row) => ({calendar: row.calendar, id: row.id, originalStart: row.start});

  function openInDialog(row, edit) {
    return runIn(deviceSection, deviceStatus, edit ? "Mở trình sửa" : "Mở sự kiện", () =>
      send({op: "calendarOpen", ...eventRequest(row), ...(edit ? {edit: true} : {})}));
  }

  // The first click asks; a second click within a few seconds deletes.
  function removeEvent(row, node) {
    if (node.dataset.confirm !== "yes") {
      node.dataset.confirm = "yes";
      node.textContent = "Xóa thật?";
      setTimeout(() => {
        node.dataset.confirm = "";
        node.textContent = "Xóa";
      }, 4000);
      return Promise.resolve();
    }
    return runIn(deviceSection, deviceStatus, "Xóa sự kiện", async () => {
      await send({op: "calendarDelete", scope: scope(), ...eventRequest(row), version: row.version});
      await loadWeek();
    });
  }

  // ---- The add / edit form ---------------------------------------------------------------------
  const form = (() => {
    const title = el("input", {id: "calendar-title", placeholder: "Tên sự kiện"});
    const calendar = el("select", {id: "calendar-target"});
    const allDay = el("input", {id: "calendar-all-day", type: "checkbox"});
    const startDay = el("input", {id: "calendar-start-day", type: "date"});
    const startClock = el("input", {id: "calendar-start-time", type: "time"});
    const endDay = el("input", {id: "calendar-end-day", type: "date"});
    const endClock = el("input", {id: "calendar-end-time", type: "time"});
    const location = el("input", {id: "calendar-location", placeholder: "Không bắt buộc"});
    const notes = el("textarea", {id: "calendar-notes", rows: 2});
    const repeat = el("select", {id: "calendar-repeat"},
      ...REPEATS.map(([value, text]) => el("option", {value, textContent: text})));
    const reminder = el("input", {id: "calendar-reminder", inputMode: "numeric", placeholder: "Không nhắc"});
    const heading = el("h3");
    let editing = null;  // the row being edited, null for a new event

    const syncAllDay = () => {
      startClock.hidden = allDay.checked;
      endClock.hidden = allDay.checked;
    };
    allDay.addEventListener("change", syncAllDay);

    const save = button("Lưu", () => submit(), "primary");
    save.id = "calendar-save";
    const cancel = button("Hủy", () => close());
    const node = el("form", {id: "calendar-form", className: "calendar-form"},
      heading,
      el("div", {className: "row"}, field("Tên", title, true), field("Lịch", calendar)),
      el("label", {className: "check"}, allDay, " Cả ngày"),
      el("div", {className: "row"},
        field("Bắt đầu", el("span", {className: "calendar-moment"}, startDay, startClock)),
        field("Kết thúc", el("span", {className: "calendar-moment"}, endDay, endClock))),
      el("div", {className: "row"}, field("Địa điểm", location, true), field("Lặp lại", repeat),
        field("Nhắc trước (phút)", reminder)),
      field("Ghi chú", notes),
      el("div", {className: "row actions"}, save, cancel));
    node.hidden = true;
    node.addEventListener("submit", (event) => event.preventDefault());

    function fill(row) {
      const start = new Date(row.start);
      const end = new Date(row.end);
      title.value = row.title ?? "";
      allDay.checked = row.allDay === true;
      startDay.value = row.allDay && row.startDay ? row.startDay : dayKey(start);
      endDay.value = row.allDay && row.endDay ? row.endDay : dayKey(end);
      startClock.value = row.allDay ? "09:00" : clockOf(start);
      endClock.value = row.allDay ? "10:00" : clockOf(end);
      location.value = row.location ?? "";
      notes.value = row.notes ?? "";
      repeat.value = "";
      reminder.value = row.reminder ?? "";
      syncAllDay();
    }

    function open(row, isNew) {
      editing = isNew ? null : row;
      heading.textContent = isNew ? "Thêm sự kiện" : "Sửa sự kiện";
      fill(row);
      calendar.disabled = !isNew;  // an event keeps its own calendar
      if (!isNew) {
        calendar.value = row.calendar;
      }
      node.hidden = false;
      title.focus();
    }

    function add() {
      const start = new Date();
      start.setMinutes(0, 0, 0);
      start.setHours(start.getHours() + 1);
      open({title: "", start: start.getTime(), end: start.getTime() + 3600000, allDay: false,
            location: "", notes: "", reminder: ""}, true);
    }

    function close() {
      node.hidden = true;
      editing = null;
    }

    // The times of the form, or a text saying what is wrong.
    function times() {
      const first = parseDay(startDay.value);
      const last = parseDay(endDay.value);
      if (!first || !last) {
        return "Hãy nhập ngày bắt đầu và kết thúc.";
      }
      if (allDay.checked) {
        // Whole days: from the first midnight to one second before the midnight after the last.
        return {start: first.getTime(), end: addDays(last, 1).getTime() - 1000};
      }
      const from = parseClock(startClock.value);
      const to = parseClock(endClock.value);
      if (from === null || to === null) {
        return "Hãy nhập giờ bắt đầu và kết thúc.";
      }
      return {start: new Date(first.getFullYear(), first.getMonth(), first.getDate(), 0, from).getTime(),
              end: new Date(last.getFullYear(), last.getMonth(), last.getDate(), 0, to).getTime()};
    }

    function submit() {
      const when = times();
      if (typeof when === "string") {
        say(deviceStatus, when, "bad");
        return Promise.resolve();
      }
      const request = {
        op: "calendarSave",
        scope: scope(),
        calendar: editing ? editing.calendar : calendar.value,
        title: title.value,
        start: when.start,
        end: when.end,
        allDay: allDay.checked,
        location: location.value,
        notes: notes.value,
        repeat: repeat.value,
        reminder: reminder.value.trim(),
      };
      if (editing) {
        Object.assign(request, {id: editing.id, originalStart: editing.start, version: editing.version});
      }
      return runIn(deviceSection, deviceStatus, "Lưu sự kiện", async () => {
        await send(request);
        close();
        await loadWeek();
      });
    }

    return {node, calendar, add, edit: (row) => open(row, false), close};
  })();

  function fillCalendarChoice() {
    const writable = calendars.filter((calendar) => calendar.writable);
    const current = form.calendar.value;
    form.calendar.replaceChildren(...writable.map((calendar) =>
      el("option", {value: calendar.id, textContent: calendar.title || calendar.id})));
    const fallback = writable.find((calendar) => calendar.default) ?? writable[0];
    form.calendar.value = writable.some((calendar) => calendar.id === current) ? current : fallback?.id ?? "";
  }

  const deviceSection = el("div", {className: "calendar-device"},
    el("div", {className: "row actions"},
      el("span", {className: "hint"}, "Quyền truy cập: ", access),
      button("Xin quyền", () => runIn(deviceSection, deviceStatus, "Xin quyền", async () => {
        showAccess(await send({op: "calendarRequest"}));
        await reload();
      }), "small"),
      button("Cài đặt quyền", () => runIn(deviceSection, deviceStatus, "Cài đặt quyền", async () => {
        const shown = await send({op: "calendarSettings"});
        if (shown !== true) {
          throw new Error("Máy chủ không mở được cài đặt quyền.");
        }
      }), "small"),
      button("Làm mới", () => runIn(deviceSection, deviceStatus, "Làm mới", () => loadDevice(true)), "small"),
      el("span", {className: "grow"}),
      deviceStatus),
    chips,
    el("div", {className: "row actions"},
      button("‹ Tuần trước", () => moveWeek(-7), "small"),
      button("Tuần này", () => moveWeek(0), "small"),
      button("Tuần sau ›", () => moveWeek(7), "small"),
      weekLabel,
      el("span", {className: "grow"}),
      button("Thêm sự kiện", () => form.add(), "primary small")),
    form.node,
    week);

  // ---- Google Calendar -------------------------------------------------------------------------
  const googleEmail = el("strong", {id: "calendar-google-email", textContent: "Chưa kiểm tra"});
  const googleStatus = el("span", {id: "calendar-google-message", className: "status", role: "status"});
  const googleChoice = el("select", {id: "calendar-google-calendars"});
  const googleWeek = el("ul", {id: "calendar-google-week", className: "calendar-week"});
  const googleTitle = el("input", {id: "calendar-google-title", placeholder: "Tên sự kiện"});
  const googleDay = el("input", {id: "calendar-google-day", type: "date"});
  const googleFrom = el("input", {id: "calendar-google-from", type: "time", value: "09:00"});
  const googleTo = el("input", {id: "calendar-google-to", type: "time", value: "10:00"});
  let google = {connected: false};
  let googleCalendars = [];
  let googleItems = [];

  function showGoogle(info) {
    google = info && typeof info === "object" && info.connected === true ? info : {connected: false};
    googleEmail.textContent = google.connected ? (google.email || "(không rõ email)") : "Chưa kết nối";
    googleEmail.className = google.connected ? "ok" : "";
    if (!google.connected) {
      googleCalendars = [];
      googleItems = [];
      googleChoice.replaceChildren();
      renderGoogleWeek();
    }
  }

  // Google's own error text for a reply outside 2xx.
  function googleRefusal(reply) {
    const error = reply?.data?.error;
    const detail = typeof error === "object" ? error?.message : typeof error === "string" ? error : "";
    return `Google Calendar trả lời ${reply?.status ?? "?"}${detail ? `: ${detail}` : ""}`;
  }

  async function googleRequest(description) {
    if (!google.connected) {
      throw new Error("Hãy kết nối Google Calendar trước.");
    }
    const reply = await send({op: "calendarGoogleRequest", scope: scope(), account: google.account, ...description});
    if (!reply || typeof reply.status !== "number" || reply.status < 200 || reply.status > 299) {
      throw new Error(googleRefusal(reply));
    }
    return reply.data ?? {};
  }

  // Every page of a listing, at most `pages` of them.
  async function googleList(description, pages = 5) {
    const items = [];
    let pageToken = "";
    for (let page = 0; page < pages; ++page) {
      const data = await googleRequest(pageToken ? {...description, pageToken} : description);
      items.push(...(Array.isArray(data.items) ? data.items : []));
      pageToken = typeof data.nextPageToken === "string" ? data.nextPageToken : "";
      if (!pageToken) {
        break;
      }
    }
    return items;
  }

  const selectedGoogle = () => googleCalendars.find((entry) => entry.id === googleChoice.value);

  // A Google event as an agenda item; all-day end dates are exclusive there.
  function googleItem(event) {
    const calendar = selectedGoogle();
    const item = {event, title: event.summary ?? "", color: calendar?.backgroundColor,
                  detail: event.location ?? ""};
    if (event.start?.date) {
      const first = parseDay(event.start.date);
      const after = parseDay(event.end?.date) ?? addDays(first ?? new Date(), 1);
      const last = addDays(after, -1);
      Object.assign(item, {allDay: true, startDay: event.start.date, endDay: dayKey(last),
                           start: first?.getTime() ?? 0, end: after.getTime() - 1000});
    } else {
      Object.assign(item, {allDay: false, start: Date.parse(event.start?.dateTime ?? ""),
                           end: Date.parse(event.end?.dateTime ?? "")});
    }
    return item;
  }

  function googleActions(item) {
    const event = item.event;
    const nodes = [];
    if (typeof event.htmlLink === "string") {
      nodes.push(button("Mở trên web", () => runIn(googleSection, googleStatus, "Mở trên web", () =>
        send({op: "calendarGoogleOpen", url: event.htmlLink})), "small"));
    }
    nodes.push(button("Đổi tên", (node) => rename(event, node), "small"));
    nodes.push(button("Xóa", (node) => removeGoogle(event, node), "small"));
    return nodes;
  }

  function renderGoogleWeek() {
    renderWeek(googleWeek, googleItems.map(googleItem), googleActions,
      google.connected ? "" : "Chưa kết nối Google Calendar.");
  }

  async function loadGoogleWeek() {
    if (!google.connected || !googleChoice.value) {
      googleItems = [];
      renderGoogleWeek();
      return;
    }
    googleItems = await googleList({action: "events", remote: googleChoice.value,
                                    from: weekStart.getTime(), to: weekEnd().getTime()});
    renderGoogleWeek();
  }

  async function loadGoogleCalendars() {
    googleCalendars = await googleList({action: "sources"});
    const current = googleChoice.value;
    googleChoice.replaceChildren(...googleCalendars.map((entry) =>
      el("option", {value: entry.id, textContent: `${entry.summaryOverride || entry.summary || entry.id}${
        entry.primary ? " (chính)" : ""}`})));
    const primary = googleCalendars.find((entry) => entry.primary) ?? googleCalendars[0];
    googleChoice.value = googleCalendars.some((entry) => entry.id === current) ? current : primary?.id ?? "";
    await loadGoogleWeek();
  }

  // Renames in place: the row gets a field and a button that sends the patch.
  function rename(event, node) {
    const row = node.closest("li");
    if (!row || row.querySelector(".calendar-rename")) {
      return Promise.resolve();
    }
    const name = el("input", {className: "calendar-rename", value: event.summary ?? ""});
    const apply = button("Lưu tên", () => runIn(googleSection, googleStatus, "Đổi tên", async () => {
      await googleRequest({action: "patch", remote: googleChoice.value, event: event.id,
                           etag: event.etag, body: {summary: name.value}});
      await loadGoogleWeek();
    }), "small primary");
    row.append(el("span", {className: "calendar-rename-row"}, name, apply));
    name.focus();
    return Promise.resolve();
  }

  function removeGoogle(event, node) {
    if (node.dataset.confirm !== "yes") {
      node.dataset.confirm = "yes";
      node.textContent = "Xóa thật?";
      setTimeout(() => {
        node.dataset.confirm = "";
        node.textContent = "Xóa";
      }, 4000);
      return Promise.resolve();
    }
    return runIn(googleSection, googleStatus, "Xóa sự kiện Google", async () => {
      await googleRequest({action: "remove", remote: googleChoice.value, event: event.id, etag: event.etag});
      await loadGoogleWeek();
    });
  }

  function addGoogle() {
    return runIn(googleSection, googleStatus, "Thêm vào Google", async () => {
      const day = parseDay(googleDay.value);
      const from = parseClock(googleFrom.value);
      const to = parseClock(googleTo.value);
      if (!day || from === null || to === null) {
        throw new Error("Hãy nhập ngày và giờ của sự kiện.");
      }
      const at = (minutes) =>
        new Date(day.getFullYear(), day.getMonth(), day.getDate(), 0, minutes).toISOString();
      await googleRequest({action: "insert", remote: googleChoice.value,
                           body: {summary: googleTitle.value, start: {dateTime: at(from)},
                                  end: {dateTime: at(to)}}});
      googleTitle.value = "";
      await loadGoogleWeek();
    });
  }

  googleChoice.addEventListener("change", () => {
    runIn(googleSection, googleStatus, "Tải tuần", loadGoogleWeek);
  });

  const googleSection = el("div", {className: "calendar-google"},
    el("h3", {textContent: "Google Calendar"}),
    el("div", {className: "row actions"},
      el("span", {className: "hint"}, "Tài khoản: ", googleEmail),
      button("Kết nối Google", () => runIn(googleSection, googleStatus, "Kết nối Google", async () => {
        showGoogle(await send({op: "calendarGoogleConnect", scope: scope()}));
        await loadGoogleCalendars();
      }), "small primary"),
      button("Trạng thái", () => runIn(googleSection, googleStatus, "Trạng thái", async () => {
        showGoogle(await send({op: "calendarGoogleStatus", scope: scope()}));
      }), "small"),
      button("Ngắt kết nối", () => runIn(googleSection, googleStatus, "Ngắt kết nối", async () => {
        showGoogle(await send({op: "calendarGoogleDisconnect", scope: scope(), account: google.account ?? ""}));
      }), "small"),
      el("span", {className: "grow"}),
      googleStatus),
    el("div", {className: "row actions"},
      field("Lịch Google", googleChoice, true),
      button("Tải danh sách lịch", () => runIn(googleSection, googleStatus, "Danh sách lịch",
        loadGoogleCalendars), "small")),
    el("div", {className: "row actions"},
      field("Tên", googleTitle, true), field("Ngày", googleDay), field("Từ", googleFrom), field("Đến", googleTo),
      button("Thêm vào Google", addGoogle, "small")),
    googleWeek);

  // ---- Layout ----------------------------------------------------------------------------------
  async function moveWeek(days) {
    weekStart = days === 0 ? mondayOf(new Date()) : addDays(weekStart, days);
    showWeek();
    googleDay.value = dayKey(weekStart);
    await Promise.all([
      runIn(deviceSection, deviceStatus, "Tải tuần", loadWeek),
      google.connected ? runIn(googleSection, googleStatus, "Tải tuần", loadGoogleWeek) : null,
    ]);
  }

  const card = el("section", {className: "card calendar"},
    el("div", {className: "card-head"}, el("h2", {textContent: "Lịch"}),
      el("span", {className: "hint", textContent: "Lịch trên máy và Google Calendar"})),
    deviceSection,
    googleSection);

  // What the Google part shows belongs to one scope.
  document.getElementById("scope")?.addEventListener("change", () => {
    showGoogle({connected: false});
    googleEmail.textContent = "Chưa kiểm tra";
  });
  window.addEventListener("quillorycalendar", () => {
    reload();
  });

  showWeek();
  googleDay.value = dayKey(new Date());
  renderDeviceWeek();
  renderGoogleWeek();
  container.append(card);
  const loaded = reload();
  return {card, loaded, reload, moveWeek, form, loadGoogleCalendars, loadGoogleWeek,
          get rows() { return rows; }, get calendars() { return calendars; },
          get googleItems() { return googleItems; }};
};
