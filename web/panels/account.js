"use strict";

// Account panel of the reference page: register, sign in, status, rename, change password,
// verification and reset mails, refresh and sign-out. It shows what the host replies with
// (publicInfo: uid, email, name, verified, providers, providersKnown); tokens never reach the
// page, and password fields are emptied as soon as a request has been sent.
globalThis.QuilloryPanels = globalThis.QuilloryPanels || {};

QuilloryPanels.account = function mount(container, send) {
  const el = (tag, props = {}, ...children) => {
    const node = Object.assign(document.createElement(tag), props);
    node.append(...children);
    return node;
  };
  const field = (label, input) => el("label", {className: "field grow"}, el("span", {textContent: label}), input);
  const input = (type, placeholder, autocomplete) =>
    el("input", {type, placeholder, autocomplete, spellcheck: false});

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

  // Sends one request; clears the password fields whatever the outcome.
  async function run(label, body, after) {
    status.textContent = `${label}…`;
    status.className = "status";
    try {
      const result = await send(body);
      status.textContent = `${label}: xong`;
      status.className = "status ok";
      if (after) {
        await after(result);
      }
    } catch (error) {
      status.textContent = `${label}: ${error instanceof Error ? error.message : String(error)}`;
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

  const card = el("section", {className: "card account"},
    el("div", {className: "card-head"}, el("h2", {textContent: "Tài khoản"}), status),
    el("div", {className: "row"}, field("Email", email), field("Mật khẩu", password)),
    el("div", {className: "row"}, field("Tên", name), field("Mật khẩu mới", newPassword)),
    actions,
    changes,
    info,
  );
  container.append(card);
  refreshStatus();
  return card;
};
