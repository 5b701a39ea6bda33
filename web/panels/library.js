// The library panel of the reference page: load and save the library JSON with its revision,
// import a PDF in 3 MiB chunks with a progress bar, read a stored PDF back, and export the
// library archive through the share dialog.
//
// Mount: QuilloryPanels.library(container, send), where send(body) returns a Promise of the
// bridge reply (resolved with the result, rejected with the error text).
(function () {
  "use strict";

  const CHUNK = 3 * 1024 * 1024; // largest number of PDF bytes in one message

  function el(tag, attributes, children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attributes || {})) {
      if (key === "text") {
        node.textContent = value;
      } else {
        node.setAttribute(key, value);
      }
    }
    for (const child of children || []) {
      node.append(child);
    }
    return node;
  }

  // Standard base64 with padding, no line breaks.
  function toBase64(bytes) {
    let binary = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(binary);
  }

  function fromBase64(text) {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) {
      bytes[i] = binary.charCodeAt(i);
    }
    return bytes;
  }

  function messageOf(error) {
    if (error && typeof error === "object" && "message" in error) {
      return String(error.message);
    }
    return String(error);
  }

  function emptyLibrary() {
    return JSON.stringify({ version: 1, revision: 0, books: [] }, null, 2);
  }

  function mount(container, send) {
    let revision = 0; // the revision the page loaded or last saved

    const scope = el("input", {
      type: "text",
      value: "guest",
      size: "24",
      class: "scope",
      spellcheck: "false",
      "aria-label": "Phạm vi",
    });
    const revisionLabel = el("span", { class: "hint", text: "Phiên bản: 0" });
    const editor = el("textarea", {
      rows: "10",
      cols: "80",
      spellcheck: "false",
      "aria-label": "Thư viện (JSON)",
    });
    editor.value = emptyLibrary();
    const status = el("p", { role: "status", class: "status", text: "" });
    const fileInput = el("input", { type: "file", accept: "application/pdf,.pdf", class: "file" });
    const fileName = el("span", { class: "file-name", text: "Chưa chọn tệp" });
    const progress = el("progress", { max: "1", value: "0" });
    const progressLabel = el("span", { class: "percent", text: "" });
    const references = el("ul", { class: "references" });

    function say(text, isError) {
      status.textContent = text;
      status.className = isError ? "status bad" : "status ok";
    }

    function setRevision(value) {
      revision = value;
      revisionLabel.textContent = "Phiên bản: " + value;
    }

    function parsedLibrary() {
      const value = JSON.parse(editor.value);
      if (value === null || typeof value !== "object" || Array.isArray(value)) {
        throw new Error("Thư viện phải là một đối tượng JSON.");
      }
      return value;
    }

    async function load() {
      try {
        const text = await send({ op: "load", scope: scope.value });
        if (text === null) {
          editor.value = emptyLibrary();
          setRevision(0);
          say("Phạm vi này chưa có thư viện nào được lưu.");
          return;
        }
        editor.value = text;
        const value = JSON.parse(text);
        setRevision(Number.isInteger(value.revision) ? value.revision : 0);
        say("Đã tải " + text.length + " ký tự.");
      } catch (error) {
        say(messageOf(error), true);
      }
    }

    async function save() {
      try {
        const value = parsedLibrary();
        value.version = 1;
        value.revision = revision + 1;
        if (!Array.isArray(value.books)) {
          value.books = [];
        }
        const text = JSON.stringify(value, null, 2);
        await send({ op: "save", scope: scope.value, text: text, base: revision });
        editor.value = text;
        setRevision(value.revision);
        say("Đã lưu phiên bản " + value.revision + ".");
      } catch (error) {
        say(messageOf(error), true);
      }
    }

    function addReference(name, reply) {
      const item = el("li", {}, [
        el("code", { text: reply.ref }),
        el("span", { class: "grow", text: name + " · " + reply.count + " trang" }),
      ]);
      const add = el("button", { type: "button", class: "small", text: "Thêm vào thư viện" });
      add.addEventListener("click", () => {
        try {
          const value = parsedLibrary();
          if (!Array.isArray(value.books)) {
            value.books = [];
          }
          value.books.push({ title: name, pdf: reply.ref });
          editor.value = JSON.stringify(value, null, 2);
          say("Đã thêm; hãy lưu thư viện để giữ tệp PDF.");
        } catch (error) {
          say(messageOf(error), true);
        }
      });
      const check = el("button", { type: "button", class: "small", text: "Đọc lại" });
      check.addEventListener("click", () => readBack(reply.ref));
      item.append(add, check);
      references.append(item);
    }

    async function importFile(file) {
      if (!file) {
        return;
      }
      let token = null;
      progress.max = Math.max(file.size, 1);
      progress.value = 0;
      try {
        token = await send({ op: "pdfImportBegin", scope: scope.value, size: file.size });
        let offset = 0;
        while (offset < file.size) {
          const piece = new Uint8Array(await file.slice(offset, offset + CHUNK).arrayBuffer());
          offset = await send({
            op: "pdfImportChunk",
            scope: scope.value,
            token: token,
            offset: offset,
            data: toBase64(piece),
          });
          progress.value = offset;
          progressLabel.textContent = Math.round((100 * offset) / file.size) + "%";
        }
        const reply = await send({ op: "pdfImportFinish", scope: scope.value, token: token });
        token = null;
        addReference(file.name, reply);
        say("Đã nhập " + file.name + ".");
      } catch (error) {
        say(messageOf(error), true);
        if (token !== null) {
          send({ op: "pdfImportAbort", scope: scope.value, token: token }).catch(() => {});
        }
      } finally {
        fileInput.value = "";
      }
    }

    async function readBack(ref) {
      try {
        let offset = 0;
        let size = 0;
        do {
          const reply = await send({
            op: "pdfReadChunk",
            scope: scope.value,
            ref: ref,
            offset: offset,
            length: CHUNK,
          });
          size = reply.size;
          offset += fromBase64(reply.data).length;
        } while (offset < size);
        say("Đã đọc lại " + offset + " / " + size + " byte.");
      } catch (error) {
        say(messageOf(error), true);
      }
    }

    async function exportArchive() {
      try {
        const completed = await send({ op: "export", scope: scope.value, text: editor.value });
        say(completed ? "Đã lưu tệp lưu trữ." : "Đã hủy xuất tệp.");
      } catch (error) {
        say(messageOf(error), true);
      }
    }

    const loadButton = el("button", { type: "button", text: "Tải" });
    const saveButton = el("button", { type: "button", class: "primary", text: "Lưu (phiên bản + 1)" });
    const exportButton = el("button", { type: "button", text: "Xuất tệp lưu trữ" });
    loadButton.addEventListener("click", load);
    saveButton.addEventListener("click", save);
    exportButton.addEventListener("click", exportArchive);
    fileInput.addEventListener("change", () => {
      fileName.textContent = fileInput.files[0] ? fileInput.files[0].name : "Chưa chọn tệp";
      importFile(fileInput.files[0]);
    });

    container.append(
      el("section", { class: "quillory-library" }, [
        el("div", { class: "card-head" }, [el("h2", { text: "PDF và bản sao" }), revisionLabel]),
        el("div", { class: "row" }, [
          el("label", { class: "field" }, [el("span", { text: "Phạm vi" }), scope]),
          el("span", { class: "grow" }),
          loadButton,
          saveButton,
          exportButton,
        ]),
        editor,
        el("div", { class: "import" }, [
          el("label", { class: "file-button" }, [fileInput, "Nhập tệp PDF…"]),
          fileName,
          progress,
          progressLabel,
        ]),
        references,
        status,
      ])
    );
    return { load: load, save: save, importFile: importFile, exportArchive: exportArchive };
  }

  globalThis.QuilloryPanels = globalThis.QuilloryPanels || {};
  globalThis.QuilloryPanels.library = mount;
})();
