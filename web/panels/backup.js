"use strict";

// Daily backup panel of the reference page: the folder the library of the chosen scope is
// backed up into, when the last backup was written, and buttons to choose the folder (the
// host's folder picker), back up now, and stop. The scope is the console's "Phạm vi" field.
globalThis.QuilloryPanels = globalThis.QuilloryPanels || {};

QuilloryPanels.backup = function mount(container, send) {
  const el = (tag, props = {}, ...children) => {
    const node = Object.assign(document.createElement(tag), props);
    node.append(...children);
    return node;
  };
  const scope = () => document.getElementById("scope")?.value || "guest";
  const status = el("span", {className: "status"});
  const info = el("pre", {className: "output"});

  function show(setup) {
    if (!setup || typeof setup.folder !== "string") {
      info.textContent = "Chưa chọn thư mục sao lưu.";
      return;
    }
    const last = typeof setup.last === "number" && setup.last > 0
      ? new Date(setup.last).toLocaleString("vi-VN")
      : "chưa có";
    info.textContent = `Thư mục: ${setup.folder}\nLần sao lưu gần nhất: ${last}`;
  }

  async function run(label, body, after) {
    status.textContent = `${label}…`;
    status.className = "status";
    try {
      const result = await send(body);
      status.textContent = `${label}: ${result === false ? "không có gì để làm" : "xong"}`;
      status.className = "status ok";
      if (after) {
        await after(result);
      }
    } catch (error) {
      status.textContent = `${label}: ${error instanceof Error ? error.message : String(error)}`;
      status.className = "status bad";
    }
  }

  const refresh = () => run("Trạng thái", {op: "dailyStatus", scope: scope()}, show);
  const button = (text, action, primary = false) => {
    const node = el("button", {textContent: text, type: "button", className: primary ? "primary" : ""});
    node.addEventListener("click", action);
    return node;
  };

  const card = el("section", {className: "card backup"},
    el("div", {className: "card-head"}, el("h2", {textContent: "Sao lưu hằng ngày"}), status),
    info,
    el("div", {className: "row actions"},
      button("Chọn thư mục", () => run("Chọn thư mục", {op: "dailyFolder", scope: scope()}, refresh), true),
      button("Sao lưu ngay", () => run("Sao lưu", {op: "dailyRun", scope: scope(), force: true}, refresh)),
      button("Trạng thái", refresh),
      button("Ngừng sao lưu", () => run("Ngừng", {op: "dailyStop", scope: scope()}, refresh)),
    ),
  );
  container.append(card);
  refresh();
  return card;
};
