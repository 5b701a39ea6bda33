// The PDF panel of the reference page: open a PDF from disk, page through it with thumbnails and
// the outline, and show each page as the host draws it with its words and links laid over it.
// The host keeps one open document under the key the panel gives it; every request names that
// key and the console's scope ("Phạm vi").
//
// Mount: QuilloryPanels.pdf(container, send), where send(body) returns a Promise of the bridge
// reply (resolved with the result, rejected with the error text).
(function () {
  "use strict";

  const SLICE = 3 * 0x4000; // bytes encoded at a time; a multiple of 3, so the pieces join
  const THUMBNAILS_AT_ONCE = 2; // thumbnail requests in flight at most
  const DEFAULT_RATIO = 1.414; // height / width until the host tells the real one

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

  // Standard base64 with padding, encoded slice by slice so no single call sees the whole file.
  function toBase64(bytes) {
    const pieces = [];
    for (let i = 0; i < bytes.length; i += SLICE) {
      const slice = bytes.subarray(i, i + SLICE);
      let binary = "";
      for (let j = 0; j < slice.length; j += 0x1000) {
        binary += String.fromCharCode.apply(null, slice.subarray(j, j + 0x1000));
      }
      pieces.push(btoa(binary));
    }
    return pieces.join("");
  }

  function messageOf(error) {
    if (error && typeof error === "object" && "message" in error) {
      return String(error.message);
    }
    return String(error);
  }

  const scope = () => document.getElementById("scope")?.value || "guest";
  const percent = (value) => Math.min(Math.max(Number(value) || 0, 0), 1) * 100 + "%";
  const validRatio = (ratio) => (typeof ratio === "number" && ratio > 0 && isFinite(ratio) ? ratio : DEFAULT_RATIO);

  // Places `node` over the rectangle {x, y, w, h} of the page (normalised, origin top-left).
  function place(node, box) {
    node.style.left = percent(box.x);
    node.style.top = percent(box.y);
    node.style.width = percent(box.w);
    node.style.height = percent(box.h);
  }

  function mount(container, send) {
    let key = null; // the key of the open document, null before one opens
    let count = 0; // its number of pages
    let current = 0; // the page shown
    let words = []; // the words of the page shown
    let opened = 0; // counts opened files; part of each key
    let documentGeneration = 0; // changes with every file opened
    let pageGeneration = 0; // changes with every page shown
    let pageLoading = false; // thumbnails wait while the page is being drawn

    const status = el("span", { class: "status", role: "status", text: "Chưa mở tệp PDF." });
    const fileInput = el("input", { type: "file", accept: "application/pdf,.pdf", class: "file" });
    const fileName = el("span", { class: "file-name", text: "Chưa chọn tệp" });
    const previous = el("button", { type: "button", class: "small", text: "‹ Trang trước", disabled: "" });
    const next = el("button", { type: "button", class: "small", text: "Trang sau ›", disabled: "" });
    const indicator = el("span", { class: "pdf-indicator", text: "Trang – / –" });
    const copy = el("button", { type: "button", class: "small", text: "Chép chữ của trang", disabled: "" });

    const outline = el("ol", { class: "pdf-outline" });
    const outlineNote = (text) => outline.replaceChildren(el("li", { class: "pdf-none", text: text }));
    outlineNote("Chưa mở tài liệu.");
    const outlineBox = el("nav", { class: "pdf-sidebar", "aria-label": "Mục lục" }, [
      el("h3", { text: "Mục lục" }),
      outline,
    ]);
    const strip = el("div", { class: "pdf-strip", "aria-label": "Hình thu nhỏ" });
    const image = el("img", { alt: "", draggable: "false" });
    const wordLayer = el("div", { class: "pdf-words" });
    const linkLayer = el("div", { class: "pdf-links" });
    const sheet = el("div", { class: "pdf-sheet", tabindex: "0", hidden: "" }, [image, wordLayer, linkLayer]);
    const empty = el("p", { class: "pdf-empty", text: "Chọn một tệp PDF để xem các trang của nó." });

    function say(text, kind) {
      status.textContent = text;
      status.className = kind ? "status " + kind : "status";
    }
    const fail = (error) => say(messageOf(error), "bad");
    const request = (op, extra) => send(Object.assign({ op: op, scope: scope(), key: key }, extra));

    function showPosition() {
      indicator.textContent = count > 0 ? "Trang " + (current + 1) + " / " + count : "Trang – / –";
      previous.disabled = count === 0 || current <= 0;
      next.disabled = count === 0 || current >= count - 1;
      copy.disabled = words.length === 0;
      for (const thumb of strip.children) {
        thumb.classList.toggle("current", Number(thumb.dataset.index) === current);
      }
      for (const item of outline.querySelectorAll("button")) {
        item.classList.toggle("current", Number(item.dataset.index) === current);
      }
    }

    // ---- Thumbnails: requested when they scroll into the strip, a few at a time -----------------
    let waiting = []; // page indexes whose thumbnails are wanted, the next to load first
    let inFlight = 0;
    const observer =
      "IntersectionObserver" in window
        ? new IntersectionObserver(
            (entries) => {
              for (const entry of entries) {
                const index = Number(entry.target.dataset.index);
                if (entry.isIntersecting && !entry.target.dataset.state) {
                  entry.target.dataset.state = "waiting";
                  waiting.push(index);
                } else if (!entry.isIntersecting && entry.target.dataset.state === "waiting" && !near(index)) {
                  delete entry.target.dataset.state;
                  waiting = waiting.filter((i) => i !== index);
                }
              }
              pump();
            },
            { root: strip, rootMargin: "0px 200px 0px 200px" }
          )
        : null;

    // The thumbnails around the shown page are wanted whether or not the strip has reported
    // them visible yet.
    const near = (index) => index >= current - 2 && index <= current + 6;

    // Moves the thumbnails of `indexes` to the front of the queue, in that order.
    function prefer(indexes) {
      const front = indexes.filter((index) => {
        const thumb = strip.children[index];
        if (thumb && !thumb.dataset.state) {
          thumb.dataset.state = "waiting";
        }
        return thumb !== undefined && thumb.dataset.state === "waiting";
      });
      waiting = front.concat(waiting.filter((index) => !front.includes(index)));
    }

    function pump() {
      while (key !== null && !pageLoading && inFlight < THUMBNAILS_AT_ONCE && waiting.length > 0) {
        loadThumbnail(waiting.shift());
      }
    }

    async function loadThumbnail(index) {
      const thumb = strip.children[index];
      if (!thumb) {
        return;
      }
      const generation = documentGeneration;
      thumb.dataset.state = "loading";
      inFlight++;
      try {
        const reply = await request("pdfThumbnail", { index: index });
        if (generation !== documentGeneration) {
          return;
        }
        thumb.style.aspectRatio = "1 / " + validRatio(reply && reply.ratio);
        const picture = el("img", { alt: "", src: String(reply.url), draggable: "false" });
        thumb.replaceChildren(picture, el("span", { text: String(index + 1) }));
        thumb.dataset.state = "done";
      } catch (error) {
        if (generation === documentGeneration) {
          thumb.dataset.state = "failed";
          thumb.title = messageOf(error);
          fail(error);
        }
      } finally {
        if (generation === documentGeneration) {
          inFlight--;
          pump();
        }
      }
    }

    // Stops asking for the thumbnails of the strip; replies still on their way are dropped by
    // the caller's generation check.
    function stopThumbnails() {
      if (observer) {
        observer.disconnect();
      }
      waiting = [];
      inFlight = 0;
    }

    function buildStrip() {
      stopThumbnails();
      const thumbs = [];
      for (let index = 0; index < count; index++) {
        const thumb = el("button", {
          type: "button",
          class: "pdf-thumb",
          "data-index": String(index),
          title: "Trang " + (index + 1),
        }, [el("span", { text: String(index + 1) })]);
        thumb.style.aspectRatio = "1 / " + DEFAULT_RATIO;
        thumb.addEventListener("click", () => show(index));
        thumbs.push(thumb);
      }
      strip.replaceChildren(...thumbs);
      for (const thumb of thumbs) {
        if (observer) {
          observer.observe(thumb);
        } else {
          thumb.dataset.state = "waiting";
          waiting.push(Number(thumb.dataset.index));
        }
      }
      pump();
    }

    // ---- Outline -------------------------------------------------------------------------------
    async function loadOutline() {
      const generation = documentGeneration;
      outlineNote("Đang đọc mục lục…");
      try {
        const entries = await request("pdfOutline");
        if (generation !== documentGeneration) {
          return;
        }
        const items = (Array.isArray(entries) ? entries : []).map((entry) => {
          const level = Math.min(Math.max(Number(entry.level) || 1, 1), 3);
          const index = Number(entry.index);
          const link = el("button", {
            type: "button",
            "data-index": String(index),
            title: "Trang " + (index + 1),
          }, [el("span", { class: "grow", text: String(entry.title || "(không tên)") }),
              el("span", { class: "hint", text: String(index + 1) })]);
          link.addEventListener("click", () => show(index));
          return el("li", { class: "level-" + level }, [link]);
        });
        if (items.length) {
          outline.replaceChildren(...items);
        } else {
          outlineNote("Tài liệu không có mục lục.");
        }
        showPosition();
      } catch (error) {
        if (generation === documentGeneration) {
          outlineNote("Không đọc được mục lục.");
          fail(error);
        }
      }
    }

    // ---- The page with its words and links -----------------------------------------------------
    function drawWords(list) {
      words = list;
      wordLayer.replaceChildren(...list.map((word) => {
        const box = el("span", { class: "pdf-word", title: String(word.text) });
        place(box, word);
        return box;
      }));
    }

    function drawLinks(list) {
      linkLayer.replaceChildren(...list.map((link) => {
        const internal = Number.isInteger(link.index);
        const box = el("a", {
          class: "pdf-link",
          href: "#",
          title: internal ? "Đến trang " + (link.index + 1) : String(link.url),
        });
        place(box, link);
        box.addEventListener("click", (event) => {
          event.preventDefault();
          if (internal) {
            show(link.index);
          } else {
            openWebsite(String(link.url));
          }
        });
        return box;
      }));
    }

    async function openWebsite(url) {
      say("Đang mở " + url + "…");
      try {
        await send({ op: "openPDFWebsite", url: url });
        say("Đã mở " + url + ".", "ok");
      } catch (error) {
        fail(error);
      }
    }

    // Scrolls the strip (and only the strip) so that `thumb` is in view.
    function reveal(thumb) {
      if (!thumb) {
        return;
      }
      const left = thumb.offsetLeft;
      const right = left + thumb.offsetWidth;
      if (left < strip.scrollLeft) {
        strip.scrollLeft = Math.max(left - 8, 0);
      } else if (right > strip.scrollLeft + strip.clientWidth) {
        strip.scrollLeft = right - strip.clientWidth + 8;
      }
    }

    async function show(index) {
      if (key === null || !Number.isInteger(index) || index < 0 || index >= count) {
        return;
      }
      const generation = ++pageGeneration;
      current = index;
      drawWords([]);
      drawLinks([]);
      showPosition();
      reveal(strip.children[index]);
      prefer([index, index + 1, index + 2, index + 3, index + 4, index + 5, index + 6, index - 1, index - 2]);
      say("Đang vẽ trang " + (index + 1) + "…");
      pageLoading = true;
      sheet.classList.add("loading");
      let wordsAndLinks;
      try {
        const page = await request("pdfPage", { index: index });
        if (generation !== pageGeneration) {
          return;
        }
        sheet.style.aspectRatio = "1 / " + validRatio(page && page.ratio);
        image.src = String(page.url);
        image.alt = "Trang " + (index + 1);
        sheet.hidden = false;
        empty.hidden = true;
        // Asked for before the thumbnails resume, so the host answers them first; either may
        // fail without hiding the page.
        wordsAndLinks = Promise.allSettled([
          request("pdfWords", { index: index }),
          request("pdfLinks", { index: index }),
        ]);
      } catch (error) {
        if (generation === pageGeneration) {
          // No picture of an older page stays under the new page number.
          sheet.hidden = true;
          empty.hidden = false;
          empty.textContent = "Không vẽ được trang " + (index + 1) + ".";
          fail(error);
        }
        return;
      } finally {
        if (generation === pageGeneration) {
          sheet.classList.remove("loading");
          pageLoading = false;
          pump();
        }
      }
      const problems = [];
      const [wordReply, linkReply] = await wordsAndLinks;
      if (generation !== pageGeneration) {
        return;
      }
      if (wordReply.status === "fulfilled" && Array.isArray(wordReply.value)) {
        drawWords(wordReply.value);
      } else if (wordReply.status === "rejected") {
        problems.push(messageOf(wordReply.reason));
      }
      if (linkReply.status === "fulfilled" && Array.isArray(linkReply.value)) {
        drawLinks(linkReply.value);
      } else if (linkReply.status === "rejected") {
        problems.push(messageOf(linkReply.reason));
      }
      showPosition();
      if (problems.length) {
        say(problems.join(" "), "bad");
      } else {
        say("Trang " + (index + 1) + ": " + words.length + " từ, " + linkLayer.children.length + " liên kết.", "ok");
      }
    }

    // ---- Opening a file ------------------------------------------------------------------------
    // Forgets the open document: nothing on screen and no request for it any more.
    function reset(message) {
      ++documentGeneration;
      ++pageGeneration;
      key = null;
      count = 0;
      pageLoading = false;
      stopThumbnails();
      strip.replaceChildren();
      outlineNote("Chưa mở tài liệu.");
      drawWords([]);
      drawLinks([]);
      image.removeAttribute("src");
      sheet.classList.remove("loading");
      sheet.hidden = true;
      empty.hidden = false;
      empty.textContent = message;
      fileName.textContent = "Chưa chọn tệp";
      showPosition();
    }

    async function openBytes(name, bytes) {
      // The host keeps one document: from here on the old one's replies are stale.
      ++documentGeneration;
      ++pageGeneration;
      const generation = documentGeneration;
      const candidate = name + "#" + ++opened;
      key = null;
      count = 0;
      words = [];
      pageLoading = false;
      stopThumbnails();
      showPosition();
      say("Đang mở " + name + "…");
      let pages;
      try {
        pages = await send({ op: "pdfOpen", scope: scope(), key: candidate, data: toBase64(bytes) });
      } catch (error) {
        if (generation === documentGeneration) {
          reset("Chọn một tệp PDF để xem các trang của nó.");
          fail(error);
        }
        return;
      }
      if (generation !== documentGeneration) {
        return;
      }
      key = candidate;
      count = Number.isInteger(pages) && pages > 0 ? pages : 0;
      current = 0;
      drawWords([]);
      drawLinks([]);
      fileName.textContent = name;
      buildStrip();
      showPosition();
      if (count === 0) {
        sheet.hidden = true;
        empty.hidden = false;
        empty.textContent = "Tài liệu không có trang nào.";
        say("Đã mở " + name + " nhưng không có trang nào.", "bad");
        return;
      }
      say("Đã mở " + name + " · " + count + " trang.", "ok");
      loadOutline();
      await show(0);
    }

    async function openFile(file) {
      if (!file) {
        return;
      }
      try {
        const bytes = new Uint8Array(await file.arrayBuffer());
        await openBytes(file.name, bytes);
      } catch (error) {
        fail(error);
      } finally {
        fileInput.value = "";
      }
    }

    // ---- Copying the page's text ---------------------------------------------------------------
    function pageText() {
      return words.map((word) => String(word.sep || "") + String(word.text)).join("").replace(/^\s+/, "");
    }

    async function copyPage() {
      const text = pageText();
      if (!text) {
        say("Trang này không có chữ để chép.", "bad");
        return;
      }
      const done = () => say("Đã chép " + text.length + " ký tự của trang " + (current + 1) + ".", "ok");
      try {
        await send({ op: "copyText", text: text });
        done();
        return;
      } catch (hostError) {
        // The window may not serve copying yet; the page's own clipboard is the next choice.
        try {
          await navigator.clipboard.writeText(text);
          done();
        } catch {
          if (copiedBySelection(text)) {
            done();
          } else {
            fail(hostError);
          }
        }
      }
    }

    // Copies through a selected, off-screen text area; false when the page may not copy.
    function copiedBySelection(text) {
      const area = el("textarea", { class: "pdf-copy", readonly: "", "aria-hidden": "true" });
      area.value = text;
      document.body.append(area);
      area.select();
      let copied = false;
      try {
        copied = document.execCommand("copy");
      } catch {
        copied = false;
      }
      area.remove();
      return copied;
    }

    previous.addEventListener("click", () => show(current - 1));
    next.addEventListener("click", () => show(current + 1));
    copy.addEventListener("click", copyPage);
    fileInput.addEventListener("change", () => openFile(fileInput.files[0]));
    sheet.addEventListener("keydown", (event) => {
      if (event.key === "ArrowLeft" || event.key === "PageUp") {
        event.preventDefault();
        show(current - 1);
      } else if (event.key === "ArrowRight" || event.key === "PageDown") {
        event.preventDefault();
        show(current + 1);
      }
    });

    container.append(
      el("section", { class: "quillory-pdf" }, [
        el("div", { class: "card-head" }, [el("h2", { text: "Tài liệu PDF" }), status]),
        el("div", { class: "row actions" }, [
          el("label", { class: "file-button" }, [fileInput, "Mở tệp PDF…"]),
          fileName,
          el("span", { class: "grow" }),
          previous,
          indicator,
          next,
          copy,
        ]),
        el("div", { class: "pdf-body" }, [
          outlineBox,
          el("div", { class: "pdf-main" }, [strip, empty, sheet]),
        ]),
      ])
    );
    return { openFile: openFile, openBytes: openBytes, show: show, pageText: pageText };
  }

  globalThis.QuilloryPanels = globalThis.QuilloryPanels || {};
  globalThis.QuilloryPanels.pdf = mount;
})();
