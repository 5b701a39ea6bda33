"use strict";

// Shared notebook panel of the reference page: connect the Google account used for sharing,
// register for collaboration, list, create and open shared notebooks, invite a member by e-mail,
// and draw together on one page. Others' strokes arrive by polling "sharedChanges"; presence,
// cursors and the offers that connect two open views directly go through the host as well.
// The scope is the console's "Phạm vi" field, which the account panel keeps on the signed-in uid.
//
// The host holds every token: the page only ever sees ids, titles, e-mails and strokes.
globalThis.QuilloryPanels = globalThis.QuilloryPanels || {};

QuilloryPanels.shared = function mount(container, send) {
  const el = (tag, props = {}, ...children) => {
    const node = Object.assign(document.createElement(tag), props);
    node.append(...children);
    return node;
  };
  const scopeField = () => document.getElementById("scope");
  const scope = () => scopeField()?.value || "guest";
  const messageOf = (error) =>
    error && typeof error === "object" && "message" in error ? String(error.message) : String(error);

  const PAGE = "p1";
  const SHEET = {width: 800, height: 450}; // the sheet's own units, the same in every window
  const INK_SIZE = 2;
  const MAX_POINTS = 12000; // keeps one stroke's payload well under what the host accepts
  const ROLE_NAMES = {owner: "chủ sổ", editor: "biên tập", viewer: "chỉ xem"};
  // Offered when the page cannot make a real data-channel offer.
  const PLAIN_OFFER = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" +
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";

  // ---- Small helpers ---------------------------------------------------------------------------
  const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
  const randomId = (length = 20) =>
    Array.from(crypto.getRandomValues(new Uint8Array(length)), (byte) => ALPHABET[byte & 63]).join("");

  async function sha256Hex(bytes) {
    const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
    return Array.from(digest, (byte) => byte.toString(16).padStart(2, "0")).join("");
  }

  // Server times carry 0 to 9 fraction digits; in this form they compare as text.
  function stampKey(stamp) {
    const text = typeof stamp === "string" ? stamp : "";
    const match = /^(.*?)(?:\.(\d+))?Z$/.exec(text);
    return match ? `${match[1]}.${(match[2] ?? "").padEnd(9, "0")}Z` : text;
  }

  const roleName = (role) => ROLE_NAMES[role] ?? String(role ?? "—");
  const number = (value) => value.toLocaleString("vi-VN");
  const clamp = (value) => Math.min(Math.max(Math.round(value * 10) / 10, 0), 200000);
  // A steady colour per account, so that a person's strokes and cursor match.
  const colorOf = (uid) =>
    `hsl(${[...String(uid)].reduce((hash, char) => (hash * 31 + char.charCodeAt(0)) % 360, 0)}, 65%, 42%)`;

  // ---- Elements --------------------------------------------------------------------------------
  const message = el("span", {id: "shared-message", className: "status", role: "status"});
  const scopeHint = el("span", {id: "shared-scope", className: "hint"});
  const connection = el("dd", {id: "shared-connection", textContent: "Chưa kiểm tra"});
  const result = el("pre", {id: "shared-result", className: "output", textContent: "Kết quả sẽ hiện ở đây."});
  const rules = el("input", {id: "shared-rules", type: "checkbox"});
  const notebooks = el("ul", {id: "shared-list", className: "shared-list", hidden: true});
  const titleInput = el("input", {id: "shared-title", type: "text", placeholder: "Tên sổ mới", spellcheck: false});
  const openTitle = el("h3", {id: "shared-open-title"});
  const openInfo = el("p", {id: "shared-open-info", className: "hint"});
  const assetInfo = el("p", {id: "shared-asset", className: "hint"});
  const members = el("ul", {id: "shared-members", className: "shared-list"});
  const inviteEmail = el("input", {id: "shared-invite-email", type: "email", placeholder: "email@example.com"});
  const inviteRow = el("div", {className: "row"});
  const canvas = el("canvas", {id: "shared-canvas", className: "shared-canvas"});
  canvas.setAttribute("aria-label", "Trang vẽ chung");
  const cursors = el("div", {className: "shared-cursors"});
  const peersList = el("ul", {id: "shared-peers", className: "shared-list"});
  const signalsList = el("ul", {id: "shared-signals", className: "shared-list"});
  const openBox = el("div", {id: "shared-open", className: "shared-open", hidden: true});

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

  function showResult(text) {
    result.textContent = text;
    result.classList.remove("bad");
  }

  // Runs one step the person asked for while every button of the panel is disabled; a rejection
  // shows the host's sentence as it is. Resolves with whether the step went through.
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

  function showConnection(reply) {
    const connected = reply && typeof reply === "object" && reply.connected === true;
    connection.textContent = connected ? (reply.email || "Đã kết nối") : "Chưa kết nối";
    connection.className = connected ? "ok" : "";
  }

  const connect = () => run("Kết nối Google", async () => {
    const reply = await send({op: "sharedConnect", scope: scope()});
    showConnection(reply);
    showResult(`Tài khoản chia sẻ: ${reply?.email || "(không rõ email)"}`);
  });

  const status = () => run("Trạng thái", async () => {
    showConnection(await send({op: "sharedStatus", scope: scope()}));
  });

  const register = () => run("Đăng ký cộng tác", async () => {
    if (!rules.checked) {
      throw new Error("Hãy đánh dấu “Tôi đồng ý quy tắc cộng tác” trước.");
    }
    await send({op: "sharedRegister", scope: scope(), accepted: true});
    showResult("Đã đăng ký: người khác có thể mời bạn bằng email này.");
  });

  function notebookRow(entry) {
    const item = el("li", {}, el("strong", {textContent: entry?.title || "(không tên)"}),
      el("span", {className: "hint grow", textContent: roleName(entry?.role)}),
      Object.assign(button("", "Mở", () => run("Mở sổ", () => openNotebook(entry?.id))), {className: "small"}));
    item.dataset.id = String(entry?.id ?? "");
    return item;
  }

  async function refreshList() {
    const reply = await send({op: "sharedList", scope: scope()});
    const entries = Array.isArray(reply) ? reply : [];
    notebooks.replaceChildren(...(entries.length
      ? entries.map(notebookRow)
      : [el("li", {className: "empty", textContent: "Chưa có sổ chia sẻ nào."})]));
    notebooks.hidden = false;
    return entries;
  }

  const list = () => run("Danh sách sổ", async () => {
    showResult(`${number((await refreshList()).length)} sổ chia sẻ.`);
  });

  // A new notebook: its two documents, its Drive folder and a small archive, in the order the
  // host needs them; each Drive step can be repeated with the same ids after a failure.
  const create = () => run("Tạo sổ", async () => {
    const uid = scope();
    const title = titleInput.value.trim();
    if (!title) {
      throw new Error("Hãy nhập tên sổ.");
    }
    const doc = randomId();
    const base = {scope: uid, doc};
    const root = await send({op: "sharedAllocate", ...base});
    const archiveId = await send({op: "sharedAllocate", ...base});
    const archive = new TextEncoder().encode(JSON.stringify({title, created: new Date().toISOString()}));
    const hash = await sha256Hex(archive);
    const body = JSON.stringify({format: "scribbit-canvas-1", pages: 1, archive: hash});
    await send({op: "sharedCommit", ...base, changes: [
      {path: `canvases/${doc}`, create: true, fields: {title: {stringValue: title},
        roles: {mapValue: {fields: {[uid]: {stringValue: "owner"}}}},
        members: {arrayValue: {values: [{stringValue: uid}]}}, body: {stringValue: body}}},
      {path: `driveCanvases/${doc}`, create: true, fields: {ownerUid: {stringValue: uid},
        folderId: {stringValue: root}, folders: {mapValue: {fields: {}}}}},
    ]});
    await send({op: "sharedMakeFolder", ...base, folder: root, title});
    const bytes = btoa(String.fromCharCode(...archive));
    await send({op: "sharedUpload", ...base, folder: root, file: archiveId, hash, bytes});
    await send({op: "sharedCommit", ...base, changes: [{path: `driveCanvases/${doc}/assets/${hash}`,
      fields: {hash: {stringValue: hash}, size: {integerValue: String(archive.length)},
        fileId: {stringValue: archiveId}}}]});
    titleInput.value = "";
    await refreshList().catch(() => []);
    await openNotebook(doc);
    showResult(`Đã tạo sổ “${title}” (mã ${doc}).`);
  });

  // ---- The open notebook -----------------------------------------------------------------------
  // null, or {scope, doc, session, role, roles, strokes, after, timers, peers, links, …}.
  let live = null;
  // Sends `op` about the open notebook `s`, with its live session when `session` is set.
  const ask = (s, op, extra = {}, session = false) =>
    send({op, scope: s.scope, doc: s.doc, ...(session ? {session: s.session} : {}), ...extra});

  // Makes the member an editor of the notebook and a writer in its Drive records, then lets
  // their e-mail read the notebook's Drive folder.
  const invite = () => run("Mời", async () => {
    const s = live;
    if (!s || s.role !== "owner") {
      throw new Error("Chỉ chủ sổ mới mời được người khác.");
    }
    const email = inviteEmail.value.trim().toLowerCase();
    const account = await ask(s, "sharedGet", {path: `canvasEmailAccounts/${email}`});
    if (!account) {
      throw new Error("Chưa có tài khoản cộng tác với email này.");
    }
    const member = account.fields?.uid?.stringValue;
    if (typeof member !== "string" || !member || member === s.scope) {
      throw new Error(member === s.scope ? "Đây là tài khoản của chính bạn." : "Không đọc được tài khoản này.");
    }
    const notebook = await ask(s, "sharedGet", {path: `canvases/${s.doc}`});
    const fields = notebook?.fields;
    if (!fields || typeof notebook.updateTime !== "string") {
      throw new Error("Không đọc được sổ trên máy chủ.");
    }
    // The other fields go back as they were; the update time makes a concurrent change fail.
    const roles = {...fields.roles?.mapValue?.fields, [member]: {stringValue: "editor"}};
    const values = (fields.members?.arrayValue?.values ?? []).filter((value) => value?.stringValue !== member);
    values.push({stringValue: member});
    await ask(s, "sharedCommit", {changes: [{path: `canvases/${s.doc}`, time: notebook.updateTime,
      fields: {...fields, roles: {mapValue: {fields: roles}}, members: {arrayValue: {values}}}}]});
    await ask(s, "sharedCommit", {changes: [{path: `driveCanvases/${s.doc}/people/${member}`,
      fields: {email: {stringValue: email}, role: {stringValue: "writer"}}}]});
    const root = (await ask(s, "sharedGet", {path: `driveCanvases/${s.doc}`}))?.fields?.folderId?.stringValue;
    if (typeof root !== "string" || !root) {
      throw new Error("Sổ chưa có thư mục Drive.");
    }
    await ask(s, "sharedGrant", {folder: root, email, member, role: "reader"});
    inviteEmail.value = "";
    showResult(`Đã mời ${email}.`);
    if (live === s) {
      s.roles = {...s.roles, [member]: "editor"};
      showMembers(s);
    }
  });

  // One member with their role; "Chặn" puts another member on the caller's safety list.
  function memberRow(s, uid, role) {
    const item = el("li", {}, el("strong", {textContent: uid}),
      el("span", {className: "hint grow", textContent: `${roleName(role)}${uid === s.scope ? " · bạn" : ""}`}));
    if (uid === s.scope) {
      return item;
    }
    const box = el("input", {type: "checkbox", disabled: true});
    box.addEventListener("change", async () => {
      const blocked = box.checked;
      box.disabled = true;
      try {
        box.checked = (await ask(s, "sharedSetBlock", {member: uid, blocked})) === true;
        say(box.checked ? "Đã chặn thành viên." : "Đã bỏ chặn thành viên.", "ok");
      } catch (error) {
        box.checked = !blocked;
        say(messageOf(error), "bad");
      } finally {
        box.disabled = false;
      }
    });
    ask(s, "sharedBlockStatus", {member: uid}).then((blocked) => {
      box.checked = blocked === true;
      box.disabled = false;
    }, (error) => say(`Chặn: ${messageOf(error)}`, "bad"));
    item.append(el("label", {className: "shared-check"}, box, " Chặn"));
    return item;
  }

  function showMembers(s) {
    members.replaceChildren(...Object.entries(s.roles).map(([uid, role]) => memberRow(s, uid, role)));
    openInfo.textContent = `Vai trò của bạn: ${roleName(s.role)} · ${number(Object.keys(s.roles).length)} thành viên`;
  }

  async function openNotebook(doc) {
    await leave().catch(() => {});
    const meta = await send({op: "sharedMeta", scope: scope(), doc});
    const s = {scope: scope(), doc, session: randomId(), role: meta?.role, roles: meta?.roles ?? {},
      strokes: new Map(), after: "", timers: [], peers: [], links: new Map(), handled: new Set(),
      cursor: {x: 0, y: 0}, lastPresence: 0, presenceTimer: 0};
    live = s;
    openTitle.textContent = meta?.title || "(không tên)";
    showMembers(s);
    inviteRow.hidden = s.role !== "owner";
    canvas.classList.toggle("readonly", s.role === "viewer");
    assetInfo.textContent = "Đang tải bản lưu của sổ…";
    [peersList, signalsList, cursors].forEach((node) => node.replaceChildren());
    openBox.hidden = false;
    redraw();
    showResult(`Đã mở “${openTitle.textContent}” · phiên ${s.session}`);

    every(s, 2000, "Đồng bộ nét", pullChanges);
    every(s, 3000, "Người đang mở", pullPeers);
    every(s, 3000, "Tín hiệu", pullInbox);
    every(s, 20000, "Hiện diện", (current) => sendPresence(current, false));

    const hash = meta?.manifest?.archive;
    ask(s, "sharedAsset", {hash}).then((bytes) => {
      const size = typeof bytes === "string" ? atob(bytes).length : 0;
      assetInfo.textContent = `Bản lưu của sổ: ${number(size)} byte · SHA-256 ${String(hash).slice(0, 12)}…`;
    }, (error) => {
      assetInfo.textContent = `Chưa tải được bản lưu của sổ: ${messageOf(error)}`;
    });
  }

  // Runs `work(s)` now and every `ms` while `s` stays open, one round at a time; a failure is
  // shown and the next round tries again.
  function every(s, ms, label, work) {
    let running = false;
    const tick = () => {
      if (running || live !== s) {
        return;
      }
      running = true;
      work(s).catch((error) => live === s && say(`${label}: ${messageOf(error)}`, "bad"))
        .finally(() => {
          running = false;
        });
    };
    s.timers.push(setInterval(tick, ms));
    tick();
  }

  // Closes the open notebook: polling stops, others see the session go, and the offers it sent
  // are withdrawn. Rejects with the first failure once both requests are settled.
  async function leave() {
    const s = live;
    if (!s) {
      return;
    }
    live = null;
    s.timers.forEach(clearInterval);
    clearTimeout(s.presenceTimer);
    s.links.forEach((link) => link.pc?.close());
    openBox.hidden = true;
    const failed = (await Promise.allSettled([
      ask(s, "sharedPresence", {active: false, page: PAGE, x: s.cursor.x, y: s.cursor.y}, true),
      ask(s, "sharedCloseSignals", {}, true),
    ])).find((outcome) => outcome.status === "rejected");
    if (failed) {
      throw failed.reason;
    }
  }

  // ---- Sheet -----------------------------------------------------------------------------------
  const ratio = Math.max(1, Math.min(3, window.devicePixelRatio || 1));
  canvas.width = Math.round(SHEET.width * ratio);
  canvas.height = Math.round(SHEET.height * ratio);
  const context = canvas.getContext("2d");
  let drawing = null; // the stroke under the pointer: {id, version, pointer, pts}

  function paint(pts, size, color) {
    Object.assign(context, {strokeStyle: color, fillStyle: color, lineCap: "round"});
    if (pts.length < 6) {
      context.beginPath();
      context.arc(pts[0], pts[1], size / 2, 0, Math.PI * 2);
      context.fill();
    }
    for (let i = 3; i + 2 < pts.length; i += 3) {
      context.lineWidth = Math.max(0.5, size * (0.5 + pts[i + 2]));
      context.beginPath();
      context.moveTo(pts[i - 3], pts[i - 2]);
      context.lineTo(pts[i], pts[i + 1]);
      context.stroke();
    }
  }

  function redraw() {
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    context.clearRect(0, 0, SHEET.width, SHEET.height);
    for (const stroke of live ? live.strokes.values() : []) {
      paint(stroke.pts, stroke.size, stroke.author === live.scope ? "#1d2433" : colorOf(stroke.author));
    }
    if (drawing) {
      paint(drawing.pts, INK_SIZE, "#1d2433");
    }
  }

  // Takes one change of an item into the sheet's strokes; whether the sheet must be redrawn.
  function takeChange(s, change) {
    if (change?.pageId !== PAGE || s.strokes.get(change.itemId)?.version === change.version) {
      return false;
    }
    if (change.deleted) {
      return s.strokes.delete(change.itemId);
    }
    let element = null;
    try {
      element = JSON.parse(change.payload)?.[0];
    } catch {
      return false;
    }
    if (element?.t !== "ink" || !Array.isArray(element.pts) || element.pts.length < 3) {
      return false;
    }
    const size = Number(element.size);
    s.strokes.set(change.itemId, {version: change.version, pts: element.pts.map(Number),
      size: Number.isFinite(size) ? size : INK_SIZE, author: change.author});
    return true;
  }

  // The host replies with every item changed at or after `after`, so the last one seen comes
  // again; its version tells it apart.
  async function pullChanges(s) {
    const reply = await ask(s, "sharedChanges", s.after ? {after: s.after} : {});
    if (live !== s || !Array.isArray(reply)) {
      return;
    }
    let changed = false;
    for (const change of reply) {
      if (stampKey(change?.updatedAt) > stampKey(s.after)) {
        s.after = change.updatedAt;
      }
      changed = takeChange(s, change) || changed;
    }
    if (changed) {
      redraw();
    }
  }

  function sheetPoint(event) {
    const rect = canvas.getBoundingClientRect();
    const pressure = event.pointerType === "mouse" || !(event.pressure > 0) ? 0.5 : event.pressure;
    return {x: clamp(((event.clientX - rect.left) * SHEET.width) / (rect.width || 1)),
      y: clamp(((event.clientY - rect.top) * SHEET.height) / (rect.height || 1)),
      pressure: Math.round(pressure * 100) / 100};
  }

  async function sendStroke(s, stroke) {
    s.strokes.set(stroke.id, {version: stroke.version, pts: stroke.pts, size: INK_SIZE, author: s.scope});
    redraw();
    const payload = JSON.stringify([{id: stroke.id, t: "ink", pts: stroke.pts, size: INK_SIZE}]);
    await ask(s, "sharedInk", {page: PAGE, item: stroke.id, version: stroke.version, previous: "",
      deleted: false, payload}).catch((error) => say(`Gửi nét: ${messageOf(error)}`, "bad"));
  }

  canvas.addEventListener("pointerdown", (event) => {
    if (!live || live.role === "viewer" || drawing || (event.pointerType === "mouse" && event.button !== 0)) {
      return;
    }
    event.preventDefault();
    try {
      canvas.setPointerCapture(event.pointerId);
    } catch {
      // A pointer the page made itself cannot be captured; the stroke grows all the same.
    }
    const point = sheetPoint(event);
    drawing = {id: randomId(), version: randomId(), pointer: event.pointerId, pts: [point.x, point.y, point.pressure]};
    redraw();
  });
  canvas.addEventListener("pointermove", (event) => {
    if (live && drawing && event.pointerId === drawing.pointer) {
      const events = typeof event.getCoalescedEvents === "function" ? event.getCoalescedEvents() : [];
      for (const point of (events.length ? events : [event]).map((each) => sheetPoint(each))) {
        if (drawing.pts.length < MAX_POINTS * 3) {
          drawing.pts.push(point.x, point.y, point.pressure);
        }
      }
      redraw();
    }
    if (live) {
      cursorMoved(live, sheetPoint(event));
    }
  });
  const finish = (kept) => (event) => {
    if (!drawing || event.pointerId !== drawing.pointer) {
      return;
    }
    const stroke = drawing;
    drawing = null;
    if (kept && live) {
      sendStroke(live, stroke);
    } else {
      redraw();
    }
  };
  canvas.addEventListener("pointerup", finish(true));
  canvas.addEventListener("pointercancel", finish(false));

  // ---- Presence and cursors --------------------------------------------------------------------
  // At most two cursor reports a second; the position sent is the latest when the report leaves.
  function cursorMoved(s, point) {
    s.cursor = {x: point.x, y: point.y};
    s.presenceTimer ||= setTimeout(() => {
      s.presenceTimer = 0;
      if (live === s) {
        sendPresence(s, true).catch((error) => say(`Hiện diện: ${messageOf(error)}`, "bad"));
      }
    }, Math.max(0, s.lastPresence + 500 - Date.now()));
  }

  function sendPresence(s, moved) {
    s.lastPresence = Date.now();
    return ask(s, "sharedPresence", {active: true, page: PAGE, x: s.cursor.x, y: s.cursor.y, moved}, true);
  }

  async function pullPeers(s) {
    const reply = await ask(s, "sharedPeers", {}, true);
    if (live === s) {
      s.peers = Array.isArray(reply) ? reply : [];
      showPeers(s);
    }
  }

  function showPeers(s) {
    peersList.replaceChildren(...(s.peers.length ? s.peers.map((peer) => el("li", {},
      el("span", {className: "shared-dot", style: `background: ${colorOf(peer.uid)}`}),
      el("strong", {textContent: peer.name || "Quillory", title: `${peer.uid} · phiên ${peer.id}`}),
      el("span", {className: "hint grow", textContent: s.links.get(peer.id)?.state ?? `trang ${peer.page || "—"}`}),
      Object.assign(button("", "Gửi lời mời kết nối", () => offer(s, peer).catch((error) => {
        say(`Lời mời kết nối: ${messageOf(error)}`, "bad");
      })), {className: "small"}),
    )) : [el("li", {className: "empty", textContent: "Chưa có ai khác đang mở sổ này."})]));
    cursors.replaceChildren(...s.peers.filter((peer) => peer.page === PAGE && peer.cursorAt).map((peer) =>
      el("span", {className: "shared-cursor", textContent: peer.name || "Quillory",
        style: `left: ${(100 * peer.x) / SHEET.width}%; top: ${(100 * peer.y) / SHEET.height}%; ` +
          `--dot: ${colorOf(peer.uid)}`})));
  }

  // ---- Direct connections between open views ---------------------------------------------------
  // One link per other session, {nonce, state, pc}. The host only passes the offer and the
  // answer along; the data channel itself runs between the two views.

  // The local description once its candidates are gathered, or what there is after two seconds.
  const gathered = (pc) => new Promise((resolve) => {
    const done = () => resolve(pc.localDescription?.sdp || PLAIN_OFFER);
    pc.addEventListener("icegatheringstatechange", () => pc.iceGatheringState === "complete" && done());
    setTimeout(done, 2000);
    if (pc.iceGatheringState === "complete") {
      done();
    }
  });

  // Sends an offer to `peer` ({id, uid}), or the answer to the offer `remote`, from a new link.
  // Without WebRTC, or when the other side sent the plain text, the plain text stands in.
  async function signal(s, peer, nonce, remote) {
    const link = {nonce, state: remote === undefined ? "đang chuẩn bị lời mời…" : "đang trả lời…", pc: null};
    s.links.get(peer.id)?.pc?.close();
    s.links.set(peer.id, link);
    let sdp = PLAIN_OFFER;
    if (typeof window.RTCPeerConnection === "function") {
      try {
        const pc = (link.pc = new RTCPeerConnection());
        const watch = (channel) => channel.addEventListener("open", () => {
          link.state = "kênh dữ liệu đã mở";
          showPeers(s);
        });
        pc.ondatachannel = (event) => watch(event.channel);
        if (remote === undefined) {
          watch(pc.createDataChannel("ink"));
        } else {
          await pc.setRemoteDescription({type: "offer", sdp: remote});
        }
        await pc.setLocalDescription(await (remote === undefined ? pc.createOffer() : pc.createAnswer()));
        sdp = await gathered(pc);
      } catch {
        link.pc?.close();
        link.pc = null;
      }
    }
    const kind = remote === undefined ? "offer" : "answer";
    await ask(s, "sharedSignal", {to: peer.id, toUid: peer.uid, nonce, kind, sdp}, true);
    link.state = remote === undefined ? "đã gửi lời mời kết nối" : "đã trả lời lời mời kết nối";
    showPeers(s);
  }

  const offer = (s, peer) => signal(s, peer, randomId());

  async function answered(s, reply) {
    const link = s.links.get(reply.session);
    if (link?.nonce !== reply.nonce) {
      return;
    }
    link.state = "đã nhận trả lời";
    if (link.pc?.signalingState === "have-local-offer") {
      await link.pc.setRemoteDescription({type: "answer", sdp: reply.sdp}).catch(() => {
        link.state = "đã nhận trả lời, chưa nối trực tiếp được";
      });
    }
  }

  // Signals stay in the inbox until they are old, so each one is handled once.
  async function pullInbox(s) {
    const reply = await ask(s, "sharedInbox", {}, true);
    if (live !== s || !Array.isArray(reply)) {
      return;
    }
    for (const each of reply) {
      const key = `${each.session}/${each.nonce}/${each.kind}`;
      if (!s.handled.has(key)) {
        s.handled.add(key);
        await (each.kind === "offer" ? signal(s, {id: each.session, uid: each.uid}, each.nonce, each.sdp)
          : answered(s, each)).catch((error) => say(`Tín hiệu: ${messageOf(error)}`, "bad"));
      }
    }
    signalsList.replaceChildren(...(reply.length ? reply.map((each) => el("li", {},
      el("strong", {textContent: each.kind === "offer" ? "Lời mời kết nối" : "Trả lời"}),
      el("span", {className: "hint grow", textContent: `từ ${each.uid} · phiên ${each.session}`}),
    )) : [el("li", {className: "empty", textContent: "Chưa nhận tín hiệu nào."})]));
    showPeers(s);
  }

  // ---- Layout ----------------------------------------------------------------------------------
  inviteRow.append(
    el("label", {className: "field grow"}, el("span", {textContent: "Mời bằng email"}), inviteEmail),
    button("shared-invite", "Mời", invite));
  openBox.append(
    el("div", {className: "row actions"}, openTitle, el("span", {className: "grow"}),
      button("shared-leave", "Rời sổ", () => run("Rời sổ", async () => {
        await leave();
        showResult("Đã rời sổ.");
      }))),
    openInfo, assetInfo, members, inviteRow,
    el("div", {className: "shared-surface"}, canvas, cursors),
    el("h3", {textContent: "Người đang mở sổ"}), peersList,
    el("h3", {textContent: "Tín hiệu kết nối"}), signalsList,
  );

  card = el("section", {className: "card shared"},
    el("div", {className: "card-head"}, el("h2", {textContent: "Sổ chia sẻ"}), scopeHint),
    el("dl", {className: "drive-accounts"}, el("dt", {textContent: "Google chia sẻ"}), connection),
    el("div", {className: "row actions"},
      button("shared-connect", "Kết nối Google", connect, true),
      button("shared-status", "Trạng thái", status),
    ),
    el("p", {className: "hint", textContent: "Quy tắc cộng tác: chỉ mời người bạn biết và tôn trọng nét " +
      "của nhau; người bạn chặn không mời được bạn nữa."}),
    el("div", {className: "row actions"},
      el("label", {className: "shared-check"}, rules, " Tôi đồng ý quy tắc cộng tác"),
      button("shared-register", "Đăng ký cộng tác", register),
    ),
    el("div", {className: "row"},
      el("label", {className: "field grow"}, el("span", {textContent: "Tên sổ"}), titleInput),
      button("shared-create", "Tạo sổ", create, true),
      button("shared-list-button", "Danh sách sổ", list),
    ),
    el("div", {className: "row actions"}, el("span", {className: "grow"}), message),
    notebooks, openBox, result,
  );

  // What is shown belongs to one account: another scope closes the notebook and starts over.
  function scopeChanged() {
    scopeHint.textContent = `Phạm vi: ${scope()}`;
    if (live && live.scope !== scope()) {
      leave().catch(() => {});
    }
    showConnection(null);
    connection.textContent = "Chưa kiểm tra";
    notebooks.replaceChildren();
    notebooks.hidden = true;
    if (scope() !== "guest") {
      send({op: "sharedStatus", scope: scope()}).then(showConnection, () => {});
    }
  }
  scopeHint.textContent = `Phạm vi: ${scope()}`;
  scopeField()?.addEventListener("change", scopeChanged);
  window.addEventListener("pagehide", () => {
    leave().catch(() => {});
  });

  container.append(card);
  return {card, connect, status, register, list, create, invite, open: (doc) => run("Mở sổ", () => openNotebook(doc))};
};
