"use strict";

// The reference page: a console for every bridge operation, a small library editor, and a log of
// what the window sends to the page.
(() => {
  const $ = (id) => document.getElementById(id);
  const channel = () => window.webkit?.messageHandlers?.notebook;

  // Posts one request; resolves with the host's result, rejects with its message.
  async function bridge(body) {
    const handler = channel();
    if (!handler) {
      throw new Error("Không có kênh “notebook”: trang không chạy trong Quillory.");
    }
    return handler.postMessage(body);
  }
  const messageOf = (error) => (error instanceof Error ? error.message : String(error));
  const pretty = (value) => (value === undefined ? "(không có giá trị)" : JSON.stringify(value, null, 2));
  const clock = () => new Date().toLocaleTimeString("vi-VN", {hour12: false});

  // Host badge.
  const flags = {
    "bút": window.quilloryNativePencil === true,
    "di bút": window.quilloryNativePencilHover === true,
    "kho PDF": window.quilloryPDFFileStore === true,
  };
  const hostBadge = $("host-badge");
  if (channel()) {
    const on = Object.entries(flags).filter(([, v]) => v).map(([k]) => k);
    hostBadge.textContent = on.length ? `Đã nối Quillory · ${on.join(", ")}` : "Đã nối Quillory";
    hostBadge.classList.add("ok");
  } else {
    hostBadge.textContent = "Không có máy chủ";
    hostBadge.classList.add("bad");
    $("no-host").hidden = false;
  }

  // ---- Console -------------------------------------------------------------------------------
  const select = $("op");
  for (const [group, names] of globalThis.QUILLORY_OPERATIONS) {
    const optgroup = document.createElement("optgroup");
    optgroup.label = group;
    for (const name of names) {
      optgroup.append(new Option(name, name));
    }
    select.append(optgroup);
  }

  function template(op) {
    const extra = globalThis.QUILLORY_TEMPLATES[op] ?? {};
    return JSON.stringify({op, scope: $("scope").value || "guest", ...extra}, null, 2);
  }
  function fillTemplate() {
    $("request").value = template(select.value);
    $("status").textContent = "";
  }
  select.addEventListener("change", fillTemplate);
  $("scope").addEventListener("change", () => {
    try {
      const body = JSON.parse($("request").value);
      if (body && typeof body === "object" && !Array.isArray(body)) {
        body.scope = $("scope").value;
        $("request").value = JSON.stringify(body, null, 2);
      }
    } catch {
      // The text is being edited; leave it alone.
    }
  });
  select.value = "load";
  fillTemplate();

  function showOutcome(kind, label, text, elapsed) {
    const pill = $("outcome");
    pill.className = `pill ${kind}`;
    pill.textContent = label;
    $("reply").textContent = text;
    $("reply").className = `reply ${kind}`;
    $("elapsed").textContent = elapsed === undefined ? "" : `${elapsed.toFixed(elapsed < 10 ? 1 : 0)} ms`;
  }

  const history = [];
  function remember(body, kind, elapsed) {
    history.unshift({body, kind, elapsed, at: clock()});
    history.length = Math.min(history.length, 30);
    $("history-count").textContent = `(${history.length})`;
    const list = $("history");
    list.replaceChildren(...history.map((entry) => {
      const item = document.createElement("li");
      item.className = entry.kind;
      item.textContent = `${entry.at}  ${entry.body?.op ?? "?"}  ·  ${entry.elapsed.toFixed(1)} ms`;
      item.title = "Bấm để dùng lại yêu cầu này";
      item.addEventListener("click", () => {
        $("request").value = JSON.stringify(entry.body, null, 2);
      });
      return item;
    }));
  }

  let sending = false;
  async function send() {
    if (sending) {
      return;
    }
    let body;
    try {
      body = JSON.parse($("request").value);
    } catch (error) {
      showOutcome("invalid", "JSON sai", messageOf(error));
      return;
    }
    sending = true;
    $("send").disabled = true;
    $("status").textContent = "Đang chờ phản hồi…";
    const started = performance.now();
    try {
      const result = await bridge(body);
      const elapsed = performance.now() - started;
      showOutcome("success", "Thành công", pretty(result), elapsed);
      remember(body, "success", elapsed);
    } catch (error) {
      const elapsed = performance.now() - started;
      showOutcome("failure", "Lỗi", messageOf(error), elapsed);
      remember(body, "failure", elapsed);
    } finally {
      sending = false;
      $("send").disabled = false;
      $("status").textContent = "";
    }
  }
  $("send").addEventListener("click", send);
  $("request").addEventListener("keydown", (event) => {
    if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      send();
    }
  });
  $("format").addEventListener("click", () => {
    try {
      $("request").value = JSON.stringify(JSON.parse($("request").value), null, 2);
    } catch (error) {
      showOutcome("invalid", "JSON sai", messageOf(error));
    }
  });
  window.quilloryConsole = {send};

  // ---- Library -------------------------------------------------------------------------------
  let base = null;  // the revision the editor's text was loaded at
  const libraryStatus = (text, kind = "") => {
    $("library-status").textContent = text;
    $("library-status").className = `status ${kind}`;
  };
  const showRevision = () => {
    $("revision").textContent = base === null ? "Phiên bản: —" : `Phiên bản: ${base}`;
  };

  $("library-load").addEventListener("click", async () => {
    libraryStatus("Đang tải…");
    try {
      const text = await bridge({op: "load", scope: $("scope").value || "guest"});
      if (text === null) {
        base = 0;
        $("library-text").value = JSON.stringify({version: 1, revision: 0, books: []}, null, 2);
        libraryStatus("Chưa có thư viện: đây là thư viện trống, bấm Lưu để tạo.", "ok");
      } else {
        const parsed = JSON.parse(text);
        base = Number.isInteger(parsed.revision) ? parsed.revision : 0;
        $("library-text").value = text;
        libraryStatus(`Đã tải ${text.length.toLocaleString("vi-VN")} ký tự.`, "ok");
      }
    } catch (error) {
      libraryStatus(messageOf(error), "bad");
    }
    showRevision();
  });

  $("library-save").addEventListener("click", async () => {
    let library;
    try {
      library = JSON.parse($("library-text").value || "{}");
    } catch (error) {
      libraryStatus(`JSON sai: ${messageOf(error)}`, "bad");
      return;
    }
    const from = base ?? 0;
    library.version = library.version ?? 1;
    library.revision = from + 1;
    const text = JSON.stringify(library, null, 2);
    libraryStatus("Đang lưu…");
    try {
      await bridge({op: "save", scope: $("scope").value || "guest", text, base: from});
      base = from + 1;
      $("library-text").value = text;
      libraryStatus(`Đã lưu phiên bản ${base}.`, "ok");
    } catch (error) {
      libraryStatus(messageOf(error), "bad");
    }
    showRevision();
  });

  // ---- Window events and pen packets ---------------------------------------------------------
  const log = $("event-log");
  function logEvent(name, detail) {
    log.querySelector(".empty")?.remove();
    const item = document.createElement("li");
    const time = document.createElement("time");
    time.textContent = clock();
    const label = document.createElement("strong");
    label.textContent = name;
    item.append(time, label);
    if (detail !== undefined && detail !== null) {
      const extra = document.createElement("code");
      extra.textContent = JSON.stringify(detail);
      item.append(extra);
    }
    log.prepend(item);
    while (log.children.length > 100) {
      log.lastChild.remove();
    }
  }
  for (const name of ["quillorycalendar", "quillorypenciltap", "quilloryreview"]) {
    window.addEventListener(name, (event) => logEvent(name, event.detail));
  }
  $("events-clear").addEventListener("click", () => log.replaceChildren());

  // The host hands pen packets to NotePencil.receive in batches. The pen panel's feed keeps
  // and draws them (panels/pen.js) and the badge counts them. A malformed packet is skipped, and
  // nothing thrown here ever reaches the host.
  const penFeed = () => {
    const feed = globalThis.QuilloryPanels?.pen?.feed;
    return feed && typeof feed.accept === "function" ? feed : null;
  };
  const fromFeed = (read, fallback) => {
    try {
      const feed = penFeed();
      return feed ? read(feed) : fallback;
    } catch {
      return fallback;
    }
  };
  let packets = 0;
  globalThis.NotePencil = {
    receive(batch) {
      try {
        const feed = penFeed();
        const taken = feed ? feed.accept(batch) : Array.isArray(batch) ? batch.length : 0;
        packets += Number.isFinite(taken) ? taken : 0;
        const badge = $("pen-badge");
        badge.textContent = `Bút: ${packets.toLocaleString("vi-VN")} gói`;
        const ignored = feed ? feed.ignored : 0;
        badge.title = ignored ? `${ignored.toLocaleString("vi-VN")} gói sai đã bị bỏ qua` : "";
      } catch {
        // A batch that cannot be read changes nothing.
      }
      return packets;
    },
    // Packets accepted so far.
    get packets() {
      return packets;
    },
    // Copies of the last 5000 packets accepted, in order: {phase, id, width, height, samples}.
    get received() {
      return fromFeed((feed) => feed.received, []);
    },
    // The strokes on the pen panel's sheet: [{id, phase, points, tool}], oldest first.
    get strokes() {
      return fromFeed((feed) => feed.strokes, []);
    },
    // Where the pen panel's "pencilRegions" requests stand; null without the panel.
    get regions() {
      return fromFeed((feed) => feed.regions, null);
    },
    // Sends the pen sheet's place unless the host already has it, then resolves with `regions`
    // once no "pencilRegions" request waits for its reply.
    regionsSettled() {
      return fromFeed((feed) => feed.regionsSettled(), Promise.resolve(null));
    },
  };

  // ---- Panels of the service areas -----------------------------------------------------------
  // Each script in panels/ registers QuilloryPanels.<name> = mount(container, send); a panel
  // takes the place of the card marked data-panel="<name>".
  // A mounted panel leaves the row of small placeholders for the wide row of panels above it.
  const panelRow = $("panels");
  for (const [name, mount] of Object.entries(globalThis.QuilloryPanels ?? {})) {
    const slot = document.querySelector(`[data-panel="${name}"]`);
    if (!slot || typeof mount !== "function") {
      continue;
    }
    slot.classList.remove("placeholder");
    slot.classList.add("panel");
    slot.replaceChildren();
    panelRow?.append(slot);
    try {
      mount(slot, bridge);
    } catch (error) {
      slot.textContent = `Không mở được bảng “${name}”: ${messageOf(error)}`;
    }
  }
})();
