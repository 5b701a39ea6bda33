"use strict";

// Study panel of the reference page: tools for the student's own work, one card each. The
// compound card names a structure: a SMILES string through the NCI structure resolver's IUPAC
// name, or a PubChem compound id through PubChem's property table. The host only forwards the
// request ("compoundRequest") and hands back the service's status and text; reading that text is
// this card's work. The reminders card schedules a review per notebook ("reviewNotifications"
// with the whole list, kept here as the list last sent) and, when a reminder is tapped, hears
// "quilloryreview" and asks which notebook it was for ("reviewTarget"). Every refusal is shown as
// the host wrote it.
globalThis.QuilloryPanels = globalThis.QuilloryPanels || {};

QuilloryPanels.study = function mount(container, send) {
  const el = (tag, props = {}, ...children) => {
    const node = Object.assign(document.createElement(tag), props);
    node.append(...children);
    return node;
  };
  const messageOf = (error) => {
    if (error instanceof Error) {
      return error.message;
    }
    if (error && typeof error === "object" && "message" in error) {
      return String(error.message);
    }
    return String(error);
  };

  // ---- Compound look-up ------------------------------------------------------------------------
  // The resolver takes the SMILES text as one path segment: letters, digits and ()._- as they
  // are, every other byte (=, #, +, [, ], …) percent-encoded.
  function resolverSegment(smiles) {
    let out = "";
    for (const byte of new TextEncoder().encode(smiles)) {
      const c = String.fromCharCode(byte);
      out += /[A-Za-z0-9()._-]/.test(c) ? c : `%${byte.toString(16).toUpperCase().padStart(2, "0")}`;
    }
    return out;
  }

  // What a reply says, in a line: the name, or the service's own complaint.
  function summaryOf(kind, reply) {
    const text = String(reply?.text ?? "");
    if (kind === "smiles") {
      return reply.status === 200 ? text.split("\n")[0].trim() : "";
    }
    try {
      const parsed = JSON.parse(text);
      if (parsed?.Fault) {
        return "";
      }
      const row = parsed?.PropertyTable?.Properties?.[0];
      if (!row) {
        return "";
      }
      const name = [...new Set([row.Title, row.IUPACName].filter(Boolean))].join(" — ");
      return row.MolecularFormula ? `${name} (${row.MolecularFormula})` : name;
    } catch {
      return "";
    }
  }

  function faultOf(reply) {
    try {
      const fault = JSON.parse(String(reply?.text ?? ""))?.Fault;
      return fault ? String(fault.Message ?? fault.Code ?? "") : "";
    } catch {
      return "";
    }
  }

  const compoundKind = el("select", {id: "compound-kind"},
    el("option", {value: "smiles", textContent: "SMILES → tên IUPAC (NCI)"}),
    el("option", {value: "cid", textContent: "CID → tên và công thức (PubChem)"}));
  compoundKind.setAttribute("aria-label", "Cách tra");
  const compoundInput = el("input", {id: "compound-input", type: "text", value: "CCO",
                                     spellcheck: false, autocomplete: "off"});
  compoundInput.setAttribute("aria-label", "Cấu trúc cần tra");
  const compoundStatus = el("span", {id: "compound-status", className: "status", role: "status"});
  const compoundName = el("p", {id: "compound-name", className: "compound-name"});
  const compoundText = el("pre", {id: "compound-text", className: "output",
                                  textContent: "Văn bản trả về sẽ hiện ở đây."});
  const compoundButton = el("button", {id: "compound-lookup", type: "button",
                                       textContent: "Tra tên", className: "primary"});
  let compoundBusy = false;

  compoundKind.addEventListener("change", () => {
    compoundInput.value = compoundKind.value === "cid" ? "2244" : "CCO";
  });

  function say(text, kind = "") {
    compoundStatus.textContent = text;
    compoundStatus.className = kind ? `status ${kind}` : "status";
  }

  // Looks up what the fields say. Resolves with the host's reply ({status, text}) or null when
  // it refused; never rejects.
  async function lookUp() {
    if (compoundBusy) {
      return null;
    }
    const kind = compoundKind.value;
    const input = compoundInput.value.trim();
    const request = kind === "cid"
      ? {op: "compoundRequest", service: "pubchem",
         endpoint: `compound/cid/${input}/property/IUPACName,Title,MolecularFormula/JSON`}
      : {op: "compoundRequest", service: "nci",
         endpoint: `${resolverSegment(input)}/iupac_name?resolver=smiles`};
    compoundBusy = true;
    compoundButton.disabled = true;
    compoundName.textContent = "";
    say("Đang tra…");
    try {
      const reply = await send(request);
      const status = Number(reply?.status);
      compoundText.textContent = String(reply?.text ?? "");
      const name = summaryOf(kind, reply);
      compoundName.textContent = name;
      if (status >= 200 && status < 300 && name) {
        say(`HTTP ${status}`, "ok");
      } else {
        const fault = faultOf(reply);
        say(status === 404 ? `HTTP 404: không tìm thấy${fault ? ` (${fault})` : ""}`
                           : `HTTP ${status}${fault ? `: ${fault}` : ""}`, "bad");
      }
      return reply;
    } catch (error) {
      compoundText.textContent = "";
      say(messageOf(error), "bad");
      return null;
    } finally {
      compoundBusy = false;
      compoundButton.disabled = false;
    }
  }
  compoundButton.addEventListener("click", () => {
    lookUp();
  });
  compoundInput.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      lookUp();
    }
  });

  const compoundCard = el("section", {id: "study-compound", className: "study-card"},
    el("h4", {textContent: "Tra tên hợp chất"}),
    el("div", {className: "row"}, compoundKind, compoundInput, compoundButton),
    el("div", {className: "row"}, compoundStatus),
    compoundName,
    compoundText,
  );

  // ---- Document scanner ------------------------------------------------------------------------
  // "scanDocument" answers {pdf: base64} after a scan, {} when it was cancelled. Each page of that
  // PDF is one JPEG stored as it is (DCTDecode), so the card shows the pages by cutting those
  // streams out of the file.
  const scope = () => document.getElementById("scope")?.value || "guest";

  function jpegsOf(bytes) {
    const text = new TextDecoder("latin1").decode(bytes);
    const pages = [];
    const dictionary = /<<([^>]*\/DCTDecode[^>]*)>>\s*stream\r?\n/g;
    for (let found; (found = dictionary.exec(text));) {
      const length = Number(/\/Length (\d+)/.exec(found[1])?.[1] ?? 0);
      const width = Number(/\/Width (\d+)/.exec(found[1])?.[1] ?? 0);
      const height = Number(/\/Height (\d+)/.exec(found[1])?.[1] ?? 0);
      const start = found.index + found[0].length;
      pages.push({jpeg: bytes.subarray(start, start + length), width, height});
    }
    return pages;
  }

  const scanStatus = el("span", {id: "scan-status", className: "status", role: "status"});
  const scanPages = el("div", {id: "scan-pages", className: "scan-pages"});
  const scanButton = el("button", {id: "scan-document", type: "button",
                                   textContent: "Quét tài liệu", className: "primary"});
  let scanUrls = [];

  function sayScan(text, kind = "") {
    scanStatus.textContent = text;
    scanStatus.className = kind ? `status ${kind}` : "status";
  }

  // Scans through the host and shows the pages. Resolves with the pages shown, or null when the
  // host refused; never rejects.
  async function scan() {
    scanButton.disabled = true;
    sayScan("Đang quét…");
    try {
      const reply = await send({op: "scanDocument", scope: scope()});
      if (!reply || typeof reply.pdf !== "string") {
        sayScan("Đã hủy.");
        return [];
      }
      const bytes = Uint8Array.from(atob(reply.pdf), (c) => c.charCodeAt(0));
      const pages = jpegsOf(bytes);
      scanUrls.forEach((url) => URL.revokeObjectURL(url));
      scanUrls = pages.map((page) => URL.createObjectURL(new Blob([page.jpeg], {type: "image/jpeg"})));
      scanPages.replaceChildren(...pages.map((page, index) => el("figure", {},
        el("img", {src: scanUrls[index], alt: `Trang ${index + 1}`}),
        el("figcaption", {textContent: `${index + 1}: ${page.width} × ${page.height} px`}))));
      sayScan(`${pages.length} trang, PDF ${(bytes.length / 1024).toFixed(0)} KB`, "ok");
      return pages;
    } catch (error) {
      sayScan(messageOf(error), "bad");
      return null;
    } finally {
      scanButton.disabled = false;
    }
  }
  scanButton.addEventListener("click", () => {
    scan();
  });

  const scanCard = el("section", {id: "study-scan", className: "study-card"},
    el("h4", {textContent: "Quét tài liệu"}),
    el("div", {className: "row"}, scanButton, scanStatus),
    scanPages,
  );

  // ---- Review reminders ------------------------------------------------------------------------
  // The list last accepted by the host: what is scheduled now.
  let sentList = [];
  const reminderBook = el("input", {id: "reminder-book", type: "text", value: "notebook-1"});
  reminderBook.setAttribute("aria-label", "Sổ cần ôn");
  // Plain text, so the host's own check of the time (and its refusal) can be tried too.
  const reminderTime = el("input", {id: "reminder-time", type: "text", value: "7:05",
                                    placeholder: "giờ:phút", size: 6});
  reminderTime.setAttribute("aria-label", "Giờ nhắc");
  const reminderDue = el("input", {id: "reminder-due", type: "date"});
  reminderDue.setAttribute("aria-label", "Ngày đến hạn");
  {
    const today = new Date();
    const pad = (n) => String(n).padStart(2, "0");
    reminderDue.value = `${today.getFullYear()}-${pad(today.getMonth() + 1)}-${pad(today.getDate())}`;
  }
  // Local midnight of the chosen day (the date field itself counts in UTC).
  const dueOf = () => {
    const [year, month, day] = reminderDue.value.split("-").map(Number);
    return year ? new Date(year, month - 1, day).getTime() : Date.now();
  };
  const reminderAdd = el("button", {id: "reminder-add", type: "button",
                                    textContent: "Thêm vào danh sách"});
  const reminderSend = el("button", {id: "reminder-send", type: "button",
                                     textContent: "Gửi danh sách"});
  const reminderCancel = el("button", {id: "reminder-cancel", type: "button",
                                       textContent: "Hủy mọi nhắc ôn"});
  const reminderStatus = el("span", {id: "reminder-status", className: "status", role: "status"});
  const reminderDraft = el("ul", {id: "reminder-draft"});
  const reminderSent = el("pre", {id: "reminder-sent", className: "output"});
  const reminderEvents = el("ul", {id: "reminder-events"});
  let draft = [];

  function sayReminder(text, kind = "") {
    reminderStatus.textContent = text;
    reminderStatus.className = kind ? `status ${kind}` : "status";
  }
  function showDraft() {
    reminderDraft.replaceChildren(...draft.map((entry) => el("li", {
      textContent: `${entry.id} — ${entry.time}, đến hạn ${new Date(entry.due).toLocaleString()}`,
    })));
  }
  function showSent() {
    reminderSent.textContent = JSON.stringify(sentList, null, 1);
  }
  function logEvent(text) {
    reminderEvents.prepend(el("li", {textContent: `${new Date().toLocaleTimeString()} ${text}`}));
  }

  reminderAdd.addEventListener("click", () => {
    const id = reminderBook.value.trim();
    const due = dueOf();
    draft = draft.filter((entry) => entry.id !== id);
    draft.push({id, time: reminderTime.value, due});
    showDraft();
  });

  // Sends `entries` as the whole list; resolves true when the host scheduled it.
  async function sendReminders(entries) {
    sayReminder("Đang gửi…");
    try {
      await send({op: "reviewNotifications", scope: scope(), entries, ask: true,
                  uiLanguage: document.documentElement.lang === "en" ? "en" : "vi"});
      sentList = entries;
      showSent();
      sayReminder(entries.length ? `Đã hẹn ${entries.length} sổ` : "Đã hủy mọi nhắc ôn", "ok");
      return true;
    } catch (error) {
      sayReminder(messageOf(error), "bad");
      return false;
    }
  }
  reminderSend.addEventListener("click", async () => {
    if (await sendReminders(draft.slice())) {
      draft = [];
      showDraft();
    }
  });
  reminderCancel.addEventListener("click", () => {
    sendReminders([]);
  });

  // A tapped reminder: the host says only that one was tapped; the page asks which.
  async function takeTarget() {
    try {
      const book = await send({op: "reviewTarget", scope: scope()});
      logEvent(book ? `Nhắc ôn được chạm: sổ "${book}"` : "Nhắc ôn được chạm (không thuộc thư viện này)");
      return book;
    } catch (error) {
      logEvent(messageOf(error));
      return null;
    }
  }
  window.addEventListener("quilloryreview", () => {
    logEvent("quilloryreview");
    takeTarget();
  });
  // Started by a tap while Quillory was closed: the tap came before this page could hear it.
  send({op: "reviewTarget", scope: scope()}).then((book) => {
    if (book) {
      logEvent(`Mở từ nhắc ôn: sổ "${book}"`);
    }
  }, () => {});

  const reminderCard = el("section", {id: "study-reminders", className: "study-card"},
    el("h4", {textContent: "Nhắc ôn thẻ"}),
    el("div", {className: "row"}, reminderBook, reminderTime, reminderDue, reminderAdd),
    reminderDraft,
    el("div", {className: "row"}, reminderSend, reminderCancel, reminderStatus),
    el("p", {textContent: "Danh sách đã gửi:"}),
    reminderSent,
    el("p", {textContent: "Sự kiện:"}),
    reminderEvents,
  );
  showSent();

  // ---- The panel -------------------------------------------------------------------------------
  const card = el("section", {id: "study-panel"},
    el("div", {className: "card-head"}, el("h3", {textContent: "Học tập"})),
    compoundCard,
    scanCard,
    reminderCard,
  );
  container.append(card);
  return {card, compound: {lookUp, resolverSegment}, scan: {scan, jpegsOf},
          reminders: {send: sendReminders, takeTarget, sent: () => sentList}};
};
