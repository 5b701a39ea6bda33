"use strict";

// Google Drive panel of the reference page: connect the Drive and sharing accounts, back the
// library of the chosen scope up to Drive, list the backups and read one back, and show the
// revisions the host keeps for syncing. The scope is the console's "Phạm vi" field.
//
// A restored backup is only shown, or copied into the library card's text box: saving it stays
// the user's decision ("Lưu" on that card).
globalThis.QuilloryPanels = globalThis.QuilloryPanels || {};

QuilloryPanels.drive = function mount(container, send) {
  const el = (tag, props = {}, ...children) => {
    const node = Object.assign(document.createElement(tag), props);
    node.append(...children);
    return node;
  };
  const scopeField = () => document.getElementById("scope");
  const scope = () => scopeField()?.value || "guest";
  const messageOf = (error) => {
    if (error instanceof Error) {
      return error.message;
    }
    if (error && typeof error === "object" && "message" in error) {
      return String(error.message);
    }
    return String(error);
  };

  // ---- Formatting ------------------------------------------------------------------------------
  const number = (value, digits = 0) =>
    value.toLocaleString("vi-VN", {minimumFractionDigits: digits, maximumFractionDigits: digits});

  // "12,3 KB" / "4,56 MB" from a byte count given as a number or a decimal string.
  function sizeText(size) {
    const bytes = typeof size === "number" ? size : Number.parseInt(String(size ?? ""), 10);
    if (!Number.isFinite(bytes) || bytes < 0) {
      return "—";
    }
    if (bytes < 1024 * 1024) {
      return `${number(bytes / 1024, 1)} KB`;
    }
    return `${number(bytes / (1024 * 1024), 2)} MB`;
  }

  // A creation time (RFC 3339 text or milliseconds) in the Vietnamese way; "—" when unknown.
  function dateText(created) {
    if (created === "" || created === null || created === undefined) {
      return "—";
    }
    const date = new Date(created);
    return Number.isNaN(date.getTime()) ? String(created) : date.toLocaleString("vi-VN");
  }

  const byteLength = (text) => new TextEncoder().encode(text).length;

  // The number of books in an archive text, or null when it cannot be read.
  function bookCount(text) {
    try {
      const books = JSON.parse(text)?.books;
      return Array.isArray(books) ? books.length : null;
    } catch {
      return null;
    }
  }

  const pretty = (value) => (value === undefined ? "(không có giá trị)" : JSON.stringify(value, null, 2));

  // ---- Elements --------------------------------------------------------------------------------
  const message = el("span", {id: "drive-message", className: "status", role: "status"});
  const scopeHint = el("span", {id: "drive-scope", className: "hint"});
  const driveEmail = el("dd", {id: "drive-email", textContent: "Chưa kiểm tra"});
  const sharedEmail = el("dd", {id: "drive-shared-email", textContent: "Chưa kết nối"});
  const result = el("pre", {id: "drive-result", className: "output", textContent: "Kết quả sẽ hiện ở đây."});

  const files = el("ul", {id: "drive-files", className: "drive-files"});
  files.hidden = true;

  const restoreInfo = el("p", {id: "drive-restore-info", className: "drive-restore-info"});
  const restoreText = el("textarea", {id: "drive-restore-text", rows: 8, readOnly: true, spellcheck: false});
  restoreText.setAttribute("aria-label", "Nội dung bản sao Drive");
  restoreText.hidden = true;

  const revisionBody = el("tbody");
  const revisionTable = el("table", {id: "drive-revision-table", className: "drive-table"},
    el("caption", {textContent: "Phiên bản đồng bộ"}),
    el("thead", {}, el("tr", {},
      ...["Mã", "Sổ", "Tóm lược", "Phiên bản trước", "Tạo lúc", "Cỡ"].map(
        (title) => el("th", {scope: "col", textContent: title})))),
    revisionBody,
  );
  const revisionWrap = el("div", {className: "drive-table-wrap"}, revisionTable);
  revisionWrap.hidden = true;

  const button = (id, text, action, primary = false) => {
    const node = el("button", {id, textContent: text, type: "button", className: primary ? "primary" : ""});
    node.addEventListener("click", () => {
      action().catch(() => {});
    });
    return node;
  };

  // ---- Requests --------------------------------------------------------------------------------
  let busy = false;
  let card = null;

  function setBusy(on) {
    busy = on;
    card?.setAttribute("aria-busy", on ? "true" : "false");
    for (const node of card ? card.querySelectorAll("button") : []) {
      node.disabled = on;
    }
  }

  function say(text, kind = "") {
    message.textContent = text;
    message.className = kind ? `status ${kind}` : "status";
  }

  // Runs one step of requests while every button of the panel is disabled. `work` does the
  // sending and the showing; a rejection shows the host's sentence as it is. Resolves with true
  // when the step went through, false otherwise; never rejects.
  async function run(label, work) {
    if (busy) {
      return false;
    }
    setBusy(true);
    scopeHint.textContent = `Phạm vi: ${scope()}`;
    say(`${label}…`);
    try {
      await work();
      say(`${label}: xong`, "ok");
      return true;
    } catch (error) {
      const text = messageOf(error);
      say(text, "bad");
      result.textContent = `${label} không thành công:\n${text}`;
      result.classList.add("bad");
      return false;
    } finally {
      setBusy(false);
    }
  }

  function showResult(text) {
    result.textContent = text;
    result.classList.remove("bad");
  }

  function showAccount(node, reply) {
    const connected = reply && typeof reply === "object" && reply.connected === true;
    node.textContent = connected ? (reply.email || "(không rõ email)") : "Chưa kết nối";
    node.className = connected ? "ok" : "";
  }

  const connect = () => run("Kết nối Drive", async () => {
    const reply = await send({op: "driveConnect", scope: scope()});
    showAccount(driveEmail, reply);
    showResult(pretty(reply));
  });

  const connectShared = () => run("Kết nối chia sẻ", async () => {
    const reply = await send({op: "sharedConnect", scope: scope()});
    showAccount(sharedEmail, reply);
    showResult(pretty(reply));
  });

  const status = () => run("Trạng thái", async () => {
    const reply = await send({op: "driveStatus", scope: scope()});
    showAccount(driveEmail, reply);
    showResult(pretty(reply));
  });

  const disconnect = () => run("Ngắt kết nối", async () => {
    const reply = await send({op: "driveDisconnect", scope: scope()});
    showAccount(driveEmail, {connected: false});
    showResult(pretty(reply));
  });

  // Backs up the library as the host has it saved (not the unsaved text of the library card).
  const backup = () => run("Sao lưu thư viện", async () => {
    const text = await send({op: "load", scope: scope()});
    if (typeof text !== "string") {
      throw new Error("Phạm vi này chưa có thư viện nào được lưu nên chưa có gì để sao lưu.");
    }
    const reply = await send({op: "driveBackup", scope: scope(), text});
    const lines = [
      `Bản sao: ${reply?.name ?? "(không tên)"}`,
      `Mã: ${reply?.id ?? "—"}`,
      `Tạo lúc: ${dateText(reply?.created)}`,
      `Cỡ: ${sizeText(reply?.size)}`,
    ];
    const books = bookCount(text);
    if (books !== null) {
      lines.push(`Số cuốn sổ: ${number(books)}`);
    }
    showResult(lines.join("\n"));
  });

  function fileRow(entry) {
    const item = el("li", {},
      el("div", {className: "drive-file"},
        el("strong", {textContent: entry?.name || "(không tên)"}),
        el("span", {className: "hint", textContent: `${dateText(entry?.created)} · ${sizeText(entry?.size)}`}),
      ),
    );
    item.dataset.id = String(entry?.id ?? "");
    const restoreButton = el("button", {type: "button", className: "small drive-restore", textContent: "Khôi phục"});
    restoreButton.addEventListener("click", () => {
      restore(entry).catch(() => {});
    });
    item.append(restoreButton);
    return item;
  }

  const list = () => run("Danh sách", async () => {
    const reply = await send({op: "driveList", scope: scope()});
    const entries = Array.isArray(reply) ? reply : [];
    files.replaceChildren(...(entries.length
      ? entries.map(fileRow)
      : [el("li", {className: "empty", textContent: "Drive chưa có bản sao nào."})]));
    files.hidden = false;
    showResult(`${number(entries.length)} bản sao trên Drive.`);
  });

  // The archive text read back last; shown or copied into the library card, never saved here.
  let restored = null;

  const restore = (entry) => run("Khôi phục", async () => {
    const text = await send({op: "driveRestore", scope: scope(), id: entry?.id});
    if (typeof text !== "string") {
      throw new Error("Máy chủ không trả về nội dung của bản sao.");
    }
    restored = text;
    const books = bookCount(text);
    const summary = [
      `Bản sao: ${entry?.name || entry?.id || "(không tên)"}`,
      `Cỡ: ${number(byteLength(text))} byte`,
      books === null ? "Không đọc được số cuốn sổ." : `Số cuốn sổ: ${number(books)}`,
    ];
    restoreInfo.textContent = `${summary.join(" · ")}. Chưa lưu vào thư viện.`;
    restoreText.value = text;
    restoreText.hidden = true;
    showButton.textContent = "Xem nội dung";
    restoreBox.hidden = false;
    showResult(summary.join("\n"));
  });

  // Puts the restored text into the library card's text box; "Lưu" there keeps it.
  function applyRestored() {
    try {
      if (restored === null) {
        return;
      }
      const target = document.getElementById("library-text");
      if (!target) {
        restoreText.hidden = false;
        showButton.textContent = "Ẩn nội dung";
        say("Không có ô Thư viện: nội dung được hiện ở dưới.", "bad");
        return;
      }
      target.value = restored;
      const libraryStatus = document.getElementById("library-status");
      if (libraryStatus) {
        libraryStatus.textContent = "Đã đưa bản sao Drive vào đây; bấm Lưu để giữ.";
        libraryStatus.className = "status ok";
      }
      say("Đã đưa bản sao vào ô Thư viện (chưa lưu).", "ok");
      target.focus({preventScroll: true});
    } catch (error) {
      say(messageOf(error), "bad");
    }
  }

  function toggleRestored() {
    try {
      restoreText.hidden = !restoreText.hidden;
      showButton.textContent = restoreText.hidden ? "Xem nội dung" : "Ẩn nội dung";
    } catch (error) {
      say(messageOf(error), "bad");
    }
  }

  function revisionRow(record) {
    const cell = (text, title) => {
      const node = el("td", {textContent: text});
      if (title) {
        node.title = title;
      }
      return node;
    };
    const digest = typeof record?.digest === "string" ? record.digest : "";
    const parents = Array.isArray(record?.parents)
      ? record.parents.map(String)
      : record?.parents === undefined || record?.parents === null ? [] : [String(record.parents)];
    return el("tr", {},
      cell(String(record?.id ?? "—")),
      cell(String(record?.book ?? "—")),
      cell(digest.length > 12 ? `${digest.slice(0, 12)}…` : digest || "—", digest),
      cell(parents.length ? parents.map((p) => (p.length > 12 ? `${p.slice(0, 12)}…` : p)).join(", ") : "—",
        parents.join("\n")),
      cell(dateText(record?.created)),
      cell(sizeText(record?.size)),
    );
  }

  const revisions = () => run("Phiên bản đồng bộ", async () => {
    const reply = await send({op: "drivePlatformList", scope: scope()});
    const records = Array.isArray(reply) ? reply : [];
    revisionBody.replaceChildren(...(records.length
      ? records.map(revisionRow)
      : [el("tr", {className: "empty"}, el("td", {colSpan: 6, textContent: "Chưa có phiên bản nào."}))]));
    revisionWrap.hidden = false;
    showResult(`${number(records.length)} phiên bản đồng bộ.`);
  });

  // ---- Layout ----------------------------------------------------------------------------------
  const showButton = el("button", {id: "drive-restore-show", type: "button", textContent: "Xem nội dung"});
  showButton.addEventListener("click", toggleRestored);
  const applyButton = el("button", {id: "drive-restore-apply", type: "button", className: "primary",
    textContent: "Đưa vào ô Thư viện"});
  applyButton.addEventListener("click", applyRestored);
  const restoreBox = el("div", {id: "drive-restore", className: "drive-restore"},
    restoreInfo,
    el("div", {className: "row actions"}, applyButton, showButton),
    restoreText,
  );
  restoreBox.hidden = true;

  card = el("section", {className: "card drive"},
    el("div", {className: "card-head"}, el("h2", {textContent: "Google Drive"}), scopeHint),
    el("dl", {className: "drive-accounts"},
      el("dt", {textContent: "Drive"}), driveEmail,
      el("dt", {textContent: "Chia sẻ"}), sharedEmail,
    ),
    el("div", {className: "row actions"},
      button("drive-connect", "Kết nối Drive", connect, true),
      button("drive-shared-connect", "Kết nối chia sẻ", connectShared),
      button("drive-status", "Trạng thái", status),
      button("drive-disconnect", "Ngắt kết nối", disconnect),
    ),
    el("div", {className: "row actions"},
      button("drive-backup", "Sao lưu thư viện", backup, true),
      button("drive-list", "Danh sách", list),
      button("drive-revisions", "Phiên bản đồng bộ", revisions),
      el("span", {className: "grow"}),
      message,
    ),
    files,
    restoreBox,
    revisionWrap,
    result,
  );

  // What is shown belongs to one scope: a new scope starts from "not checked yet".
  function scopeChanged() {
    try {
      scopeHint.textContent = `Phạm vi: ${scope()}`;
      driveEmail.textContent = "Chưa kiểm tra";
      driveEmail.className = "";
      sharedEmail.textContent = "Chưa kết nối";
      sharedEmail.className = "";
      files.replaceChildren();
      files.hidden = true;
      revisionBody.replaceChildren();
      revisionWrap.hidden = true;
      restored = null;
      restoreText.value = "";
      restoreBox.hidden = true;
    } catch {
      // Only the display is affected.
    }
  }
  scopeHint.textContent = `Phạm vi: ${scope()}`;
  scopeField()?.addEventListener("change", scopeChanged);

  container.append(card);
  return {card, connect, connectShared, status, disconnect, backup, list, restore, revisions};
};
