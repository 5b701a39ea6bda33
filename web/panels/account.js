"use strict";

// Account panel of the reference page: register, sign in, status, rename, change password,
// verification and reset mails, refresh and sign-out; sign in, link and confirm again with
// Google or Microsoft, and unlink a sign-in method; report harmful content; and a list of store
// templates, each of which can be downloaded into the signed-in library. It shows what the host
// replies with (publicInfo: uid, email, name, verified, providers, providersKnown); tokens never
// reach the page, and password fields are emptied as soon as a request has been sent.
globalThis.QuilloryPanels = globalThis.QuilloryPanels || {};

QuilloryPanels.account = function mount(container, send) {
  // The sign-in methods that can be unlinked, by the identity service's provider ids.
  const PROVIDERS = [["google.com", "Google"], ["password", "Email và mật khẩu"],
                     ["microsoft.com", "Microsoft"]];
  const REPORT_KINDS = [["ai-text", "Câu trả lời của AI"], ["ai-image", "Ảnh do AI tạo"],
                        ["collaboration", "Người cùng sổ"]];
  const LONGEST_REPORT = 1600;
  // The templates tools/quillory-fakes serves: id, bytes, SHA-256 (as it prints them).
  const FAKE_TEMPLATES = [
    ["one-page-notes", 16978, "f723638db6e763cf4ccadad38a3d38a02d9ecab95dab1f0bbf00e801991b5f92"],
    ["four-page-notes", 24607, "f17a09190ad8a04964d78115d8ba7fc7a298557274fa14932ba58612342b7dec"],
  ];

  const el = (tag, props = {}, ...children) => {
    const node = Object.assign(document.createElement(tag), props);
    node.append(...children);
    return node;
  };
  const field = (label, input, grow = true) =>
    el("label", {className: grow ? "field grow" : "field"}, el("span", {textContent: label}), input);
  const input = (type, placeholder, autocomplete) =>
    el("input", {type, placeholder, autocomplete, spellcheck: false});
  const choice = (options) =>
    el("select", {}, ...options.map(([value, label]) => el("option", {value, textContent: label})));
  const messageOf = (error) => (error instanceof Error ? error.message : String(error));
  const number = (value, digits = 0) =>
    value.toLocaleString("vi-VN", {minimumFractionDigits: digits, maximumFractionDigits: digits});

  const email = input("email", "email@example.com", "username");
  const password = input("password", "Mật khẩu", "current-password");
  const name = input("text", "Tên hiển thị", "name");
  const newPassword = input("password", "Mật khẩu mới (ít nhất 8 ký tự)", "new-password");
  const status = el("span", {className: "status"});
  const info = el("pre", {className: "output"});

  // The scope of the open library: the signed-in uid, or "guest".
  let scope = "guest";

  function show(publicInfo) {
    scope = publicInfo && typeof publicInfo.uid === "string" ? publicInfo.uid : "guest";
    // The other panels work on the console's scope: it follows the signed-in account.
    const field = document.getElementById("scope");
    if (field && field.value !== scope) {
      field.value = scope;
      field.dispatchEvent(new Event("change"));
    }
    if (!publicInfo) {
      info.textContent = "Chưa đăng nhập (thư viện khách).";
      return;
    }
    const providers = publicInfo.providersKnown
      ? (publicInfo.providers.length ? publicInfo.providers.join(", ") : "(không có)")
      : "(chưa biết)";
    info.textContent = [
      `uid: ${publicInfo.uid}`,
      `email: ${publicInfo.email || "(không có)"}`,
      `tên: ${publicInfo.name || "(không có)"}`,
      `đã xác minh: ${publicInfo.verified ? "có" : "chưa"}`,
      `phương thức: ${providers}`,
    ].join("\n");
  }

  // Sends one request; the password fields are emptied once it is on its way, whatever the
  // outcome.
  async function run(label, body, after) {
    status.textContent = `${label}…`;
    status.className = "status";
    try {
      const pending = send(body);
      password.value = "";
      newPassword.value = "";
      const result = await pending;
      status.textContent = `${label}: xong`;
      status.className = "status ok";
      if (after) {
        await after(result);
      }
    } catch (error) {
      status.textContent = `${label}: ${messageOf(error)}`;
      status.className = "status bad";
    } finally {
      password.value = "";
      newPassword.value = "";
    }
  }

  const refreshStatus = () => run("Trạng thái", {op: "accountStatus"}, show);
  const button = (text, action, primary = false) => {
    const node = el("button", {textContent: text, type: "button"});
    if (primary) {
      node.className = "primary";
    }
    node.addEventListener("click", action);
    return node;
  };

  const actions = el("div", {className: "row actions"},
    button("Đăng nhập", () => run("Đăng nhập",
      {op: "accountLogin", scope, email: email.value, password: password.value}, show), true),
    button("Đăng ký", () => run("Đăng ký",
      {op: "accountRegister", scope, email: email.value, password: password.value, name: name.value}, show)),
    button("Xác nhận lại", () => run("Xác nhận lại",
      {op: "accountReauthPassword", scope, email: email.value, password: password.value}, show)),
    button("Trạng thái", refreshStatus),
  );
  const changes = el("div", {className: "row actions"},
    button("Đổi tên", () => run("Đổi tên", {op: "accountRename", scope, name: name.value}, show)),
    button("Đổi mật khẩu", () => run("Đổi mật khẩu",
      {op: "accountPassword", scope, password: newPassword.value}, show)),
    button("Gửi thư xác minh", () => run("Gửi thư xác minh", {op: "accountVerify", scope})),
    button("Quên mật khẩu", () => run("Quên mật khẩu", {op: "accountReset", email: email.value})),
    button("Làm mới phiên", () => run("Làm mới phiên", {op: "accountRefresh", scope}, show)),
    button("Đăng xuất", () => run("Đăng xuất", {op: "accountLogout", scope}, () => show(null))),
  );

  // ---- Google and Microsoft ------------------------------------------------------------------
  // Linking Microsoft needs proof that the person controls the open account: the password typed
  // above, or the Google account linked to it (the host then opens Google's sheet first).
  const proof = choice([["password", "với mật khẩu"], ["google", "với Google"]]);
  proof.setAttribute("aria-label", "Chứng minh khi liên kết Microsoft");
  const provider = choice(PROVIDERS.map(([id, label]) => [id, `${label} (${id})`]));
  const linkMicrosoft = () => (proof.value === "password"
    ? {op: "accountLinkMicrosoft", scope, proof: "password", password: password.value}
    : {op: "accountLinkMicrosoft", scope});
  const federated = el("div", {className: "account-federated"},
    el("div", {className: "row actions"},
      el("span", {className: "account-provider", textContent: "Google"}),
      button("Đăng nhập", () => run("Đăng nhập Google", {op: "accountGoogle", scope}, show)),
      button("Xác nhận lại", () => run("Xác nhận lại bằng Google",
        {op: "accountReauthGoogle", scope}, show)),
      button("Liên kết", () => run("Liên kết Google", {op: "accountLinkGoogle", scope}, show))),
    el("div", {className: "row actions"},
      el("span", {className: "account-provider", textContent: "Microsoft"}),
      button("Đăng nhập", () => run("Đăng nhập Microsoft", {op: "accountMicrosoft", scope}, show)),
      button("Xác nhận lại", () => run("Xác nhận lại bằng Microsoft",
        {op: "accountReauthMicrosoft", scope}, show)),
      button("Liên kết", () => run("Liên kết Microsoft", linkMicrosoft(), show)),
      proof),
    el("div", {className: "row actions"},
      field("Phương thức đăng nhập", provider, false),
      button("Gỡ liên kết", () => run("Gỡ liên kết",
        {op: "accountUnlink", scope, provider: provider.value}, show))),
  );

  // ---- Content report ------------------------------------------------------------------------
  // One report is one document. Its id is made when it is first sent and kept after a failure,
  // so that sending again addresses the same document (the host confirms a write whose reply
  // was lost); a report that went through, or "Báo cáo mới", starts a new one.
  const reportKind = choice(REPORT_KINDS.map(([kind, label]) => [kind, `${label} (${kind})`]));
  const reportDetail = el("textarea", {rows: 3, spellcheck: false,
                                       placeholder: "Nội dung có vấn đề gì? (tối đa 1.600 ký tự)"});
  const reportCount = el("span", {className: "hint account-count"});
  const reportSubject = input("text", "uid của người được báo cáo", "off");
  const reportIdHint = el("span", {className: "hint"});
  const reportStatus = el("p", {className: "status", role: "status"});
  let reportId = null;
  let reporting = false;

  // The detail as the host counts it: without white space and line breaks at either end, in
  // Unicode code points.
  const reportLength = () =>
    [...reportDetail.value.replace(/^\p{White_Space}+|\p{White_Space}+$/gu, "")].length;
  const showReportCount = () => {
    const length = reportLength();
    reportCount.textContent = `${number(length)} / ${number(LONGEST_REPORT)} ký tự`;
    reportCount.classList.toggle("over", length > LONGEST_REPORT);
  };
  const showReportKind = () => {
    reportSubject.disabled = reportKind.value !== "collaboration";
  };
  const showReportId = () => {
    reportIdHint.textContent = reportId
      ? `Mã báo cáo: ${reportId} (gửi lại dùng mã này)`
      : "Mã báo cáo: tạo mới khi gửi";
  };
  reportDetail.addEventListener("input", showReportCount);
  reportKind.addEventListener("change", showReportKind);

  const reportSend = button("Gửi báo cáo", async () => {
    if (reporting) {
      return;
    }
    reporting = true;
    reportSend.disabled = true;
    reportId = reportId ?? crypto.randomUUID();
    showReportId();
    const body = {op: "accountContentReport", scope, kind: reportKind.value,
                  detail: reportDetail.value, id: reportId};
    if (reportKind.value === "collaboration") {
      body.subjectUid = reportSubject.value;
    }
    reportStatus.textContent = "Đang gửi báo cáo…";
    reportStatus.className = "status";
    try {
      const documentId = await send(body);
      reportStatus.textContent = `Đã gửi. Mã tài liệu: ${documentId}`;
      reportStatus.className = "status ok";
      reportId = null;
    } catch (error) {
      reportStatus.textContent = messageOf(error);
      reportStatus.className = "status bad";
    } finally {
      reporting = false;
      reportSend.disabled = false;
      showReportId();
    }
  }, true);
  const reportForm = el("div", {className: "account-report"},
    el("div", {className: "row"},
      field("Loại", reportKind, false),
      field("Người được báo cáo", reportSubject)),
    field("Nội dung", reportDetail),
    el("div", {className: "row actions"},
      reportCount,
      el("span", {className: "grow"}),
      reportIdHint,
      button("Báo cáo mới", () => {
        reportId = null;
        reportDetail.value = "";
        reportSubject.value = "";
        reportStatus.textContent = "";
        showReportCount();
        showReportId();
      }),
      reportSend),
    reportStatus,
  );
  showReportCount();
  showReportKind();
  showReportId();

  // ---- Store templates -----------------------------------------------------------------------
  // Rows of (id, bytes, SHA-256); "Nhập" downloads the template into the signed-in library.
  // The host sends no progress, so an import shows a bar without an end and the seconds spent.
  const templateRows = el("div", {className: "account-templates"});
  const seconds = (since) => `${number((performance.now() - since) / 1000, 1)} giây`;

  function addTemplate(id = "", bytes = "", sha256 = "") {
    const idInput = el("input", {type: "text", value: id, placeholder: "mã mẫu", spellcheck: false});
    const bytesInput = el("input", {type: "text", value: String(bytes), placeholder: "số byte",
                                    inputMode: "numeric", spellcheck: false});
    const shaInput = el("input", {type: "text", value: sha256, placeholder: "SHA-256 (64 ký tự hex)",
                                  spellcheck: false});
    idInput.setAttribute("aria-label", "Mã mẫu");
    bytesInput.setAttribute("aria-label", "Số byte");
    shaInput.setAttribute("aria-label", "SHA-256");
    const bar = el("progress", {hidden: true});
    const elapsed = el("span", {className: "hint"});
    const outcome = el("span", {className: "status"});
    let importing = false;
    const importButton = button("Nhập", async () => {
      if (importing) {
        return;
      }
      importing = true;
      importButton.disabled = true;
      bar.hidden = false;
      outcome.textContent = "";
      outcome.className = "status";
      const started = performance.now();
      elapsed.textContent = seconds(started);
      const ticker = setInterval(() => { elapsed.textContent = seconds(started); }, 100);
      // A size that is not a whole number goes as typed: the host answers with its refusal.
      const size = bytesInput.value.trim();
      try {
        const reply = await send({op: "storeImportPDF", id: idInput.value.trim(),
                                  sha256: shaInput.value.trim(),
                                  bytes: /^\d+$/.test(size) ? Number(size) : size, scope});
        outcome.textContent = `ref: ${reply?.ref} · ${reply?.count} trang`;
        outcome.className = "status ok";
      } catch (error) {
        outcome.textContent = messageOf(error);
        outcome.className = "status bad";
      } finally {
        clearInterval(ticker);
        elapsed.textContent = `sau ${seconds(started)}`;
        bar.hidden = true;
        importing = false;
        importButton.disabled = false;
      }
    }, true);
    const row = el("div", {className: "account-template"},
      idInput, bytesInput, shaInput,
      el("div", {className: "row actions"}, importButton, button("Bỏ", () => row.remove())),
      el("div", {className: "account-template-run"}, bar, elapsed, outcome));
    templateRows.append(row);
    return row;
  }
  for (const [id, bytes, sha256] of FAKE_TEMPLATES) {
    addTemplate(id, bytes, sha256);
  }

  // Lines as tools/quillory-fakes prints them ("  <id> <bytes> <sha256>") become rows.
  const pasted = el("textarea", {rows: 2, spellcheck: false,
                                 placeholder: "Dán các dòng mẫu mà quillory-fakes in ra"});
  const pasteStatus = el("span", {className: "hint"});
  const readPasted = () => {
    let added = 0;
    for (const line of pasted.value.split(/\r?\n/)) {
      const found = /^\s*(\S+)\s+(\d+)\s+([0-9a-fA-F]{64})\s*$/.exec(line);
      if (found) {
        addTemplate(found[1], found[2], found[3].toLowerCase());
        added += 1;
      }
    }
    pasteStatus.textContent = `Đã thêm ${number(added)} dòng.`;
    if (added) {
      pasted.value = "";
    }
  };
  const templates = el("div", {className: "account-store"},
    el("div", {className: "account-template account-template-head"},
      ...["Mã mẫu", "Số byte", "SHA-256"].map((text) => el("span", {className: "hint", textContent: text}))),
    templateRows,
    el("div", {className: "row actions"},
      button("Thêm dòng", () => addTemplate()),
      field("Dòng từ quillory-fakes", pasted),
      button("Thêm từ dòng dán", readPasted),
      pasteStatus),
  );

  const card = el("section", {className: "card account"},
    el("div", {className: "card-head"}, el("h2", {textContent: "Tài khoản"}), status),
    el("div", {className: "row"}, field("Email", email), field("Mật khẩu", password)),
    el("div", {className: "row"}, field("Tên", name), field("Mật khẩu mới", newPassword)),
    actions,
    changes,
    info,
    el("h3", {textContent: "Google và Microsoft"}),
    federated,
    el("h3", {textContent: "Báo cáo nội dung"}),
    reportForm,
    el("h3", {textContent: "Mẫu từ cửa hàng"}),
    templates,
  );
  container.append(card);
  refreshStatus();
  return card;
};
