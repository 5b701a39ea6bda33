// The pen panel of the reference page: a sheet that draws the strokes the host captures from the
// stylus, with a colour, a size, an eraser and a clear button. The panel tells the host where the
// sheet is ("pencilRegions"): a stroke that begins on it does not scroll the page, and the host
// draws the hover ring in the pen's size and colour over it. The barrel button of the pen reaches
// the page as the window event "quillorypenciltap".
//
// The host hands its packets to NotePencil.receive (app.js), which passes every batch to
// QuilloryPanels.pen.feed.accept. The feed keeps the packets and the strokes whether or not the
// panel is mounted, and never throws: a malformed packet is counted and skipped.
//
// Mount: QuilloryPanels.pen(container, send), where send(body) returns a Promise of the bridge
// reply (resolved with the result, rejected with the error text).
(function () {
  "use strict";

  const KEPT_PACKETS = 5000; // the packets NotePencil.received shows, the newest last
  const KEPT_STROKES = 5000; // the strokes the sheet remembers for redrawing
  const PHASES = new Set(["down", "move", "up", "cancel"]);
  const PHASE_NAMES = { down: "chạm", move: "di", up: "nhấc", cancel: "hủy" };
  const NO_PRESSURE = 0.5;
  const ERASER_SCALE = 3; // the eraser is this many times the pen size across
  const ERASER_RING = "#868e96"; // the hover ring's colour while erasing
  const TOOL_NAMES = { pen: "Bút", eraser: "Tẩy" };

  const finite = (value) => typeof value === "number" && Number.isFinite(value);
  const clamp = (value, low, high) => Math.min(Math.max(value, low), high);
  const round2 = (value) => Math.round(value * 100) / 100;
  const messageOf = (error) =>
    error && typeof error === "object" && "message" in error ? String(error.message) : String(error);
  const clock = () => new Date().toLocaleTimeString("vi-VN", { hour12: false });
  const channel = () => window.webkit?.messageHandlers?.notebook;

  // ---- Packets --------------------------------------------------------------------------------

  // A plain copy of a sample [x, y, pressure, time], or null when x or y is not a number. Values
  // after x and y that are not numbers become null; the pressure then reads as 0.5.
  function copySample(sample) {
    if (!Array.isArray(sample) || sample.length < 2 || !finite(sample[0]) || !finite(sample[1])) {
      return null;
    }
    const copy = [];
    for (let i = 0; i < Math.min(sample.length, 4); i += 1) {
      copy.push(finite(sample[i]) ? sample[i] : null);
    }
    return copy;
  }

  // A plain copy of one packet, or null when it is not one: it needs a known phase, an integer
  // stroke id and, when present, an array of samples. Samples that are not [x, y, …] are dropped.
  function copyPacket(packet) {
    if (!packet || typeof packet !== "object" || Array.isArray(packet)) {
      return null;
    }
    const phase = packet.phase;
    const id = packet.id;
    const samples = packet.samples === undefined ? [] : packet.samples;
    if (typeof phase !== "string" || !PHASES.has(phase) || !Number.isSafeInteger(id) || !Array.isArray(samples)) {
      return null;
    }
    const copy = {
      phase: phase,
      id: id,
      width: finite(packet.width) ? packet.width : null,
      height: finite(packet.height) ? packet.height : null,
      samples: [],
    };
    for (let i = 0; i < samples.length; i += 1) {
      const sample = copySample(samples[i]);
      if (sample) {
        copy.samples.push(sample);
      }
    }
    return copy;
  }

  const clonePacket = (packet) => ({ ...packet, samples: packet.samples.map((sample) => sample.slice()) });

  // ---- What the sheet holds -------------------------------------------------------------------

  // A stroke: the packets of one id from the host ("pen"), or a pointer drag outside the host
  // ("pointer"), with its points in CSS pixels of the sheet and the look it was begun with.
  const ink = {
    log: [], // copies of the packets accepted, the newest last
    accepted: 0,
    ignored: 0,
    seen: 0, // host strokes begun since the page loaded
    known: new Set(), // the host stroke ids seen lately, so a stroke counts once
    lastPhase: null,
    strokes: [], // on the sheet, oldest first
    open: new Map(), // host stroke id -> its latest stroke
    view: null, // the mounted panel
  };

  function remember(copy) {
    ink.log.push(copy);
    if (ink.log.length > KEPT_PACKETS + 500) {
      ink.log.splice(0, ink.log.length - KEPT_PACKETS);
    }
  }

  function newStroke(source, id) {
    const look = ink.view ? ink.view.look() : { tool: "pen", color: "#1d2433", size: 4 };
    const stroke = {
      source: source,
      id: id,
      phase: "down",
      count: 0,
      tool: look.tool,
      color: look.color,
      size: look.size,
      points: [],
      painted: 0, // points already on the sheet
      tailPainted: false,
      ended: false,
      cancelled: false,
    };
    ink.strokes.push(stroke);
    if (ink.strokes.length > KEPT_STROKES) {
      // The oldest leaves the memory; it stays on screen until the sheet is next redrawn.
      const gone = ink.strokes.shift();
      if (gone.source === "pen" && ink.open.get(gone.id) === gone) {
        ink.open.delete(gone.id);
      }
    }
    return stroke;
  }

  // The width of the line at a point of `stroke` pressed with `pressure` (0…1).
  function widthAt(stroke, pressure) {
    if (stroke.tool === "eraser") {
      return stroke.size * ERASER_SCALE;
    }
    return Math.max(0.5, stroke.size * (0.3 + clamp(pressure, 0, 1)));
  }

  function addPoint(stroke, x, y, pressure) {
    stroke.points.push({ x: x, y: y, w: widthAt(stroke, pressure) });
  }

  // Takes one accepted packet: the stroke it belongs to grows, ends or is dropped from the sheet.
  // `place` turns a sample into sheet coordinates. Returns whether the sheet must be redrawn.
  function apply(copy, place) {
    let stroke = ink.open.get(copy.id);
    if (copy.phase === "down" || !stroke || stroke.ended) {
      if (copy.phase === "down" || !ink.known.has(copy.id)) {
        ink.seen += 1;
      }
      if (ink.known.size >= 10000) {
        ink.known.clear();
      }
      ink.known.add(copy.id);
      stroke = newStroke("pen", copy.id);
      ink.open.set(copy.id, stroke);
    }
    stroke.phase = copy.phase;
    stroke.count += copy.samples.length;
    if (!stroke.cancelled) {
      for (const sample of copy.samples) {
        const point = place(sample, copy);
        addPoint(stroke, point.x, point.y, finite(sample[2]) ? sample[2] : NO_PRESSURE);
      }
    }
    if (copy.phase === "up" || copy.phase === "cancel") {
      stroke.ended = true;
    }
    if (copy.phase === "cancel" && !stroke.cancelled) {
      stroke.cancelled = true;
      stroke.points = [];
      return true;
    }
    return false;
  }

  // Takes a batch of packets (or a single packet) from the host. Returns how many were accepted.
  function accept(batch) {
    let items;
    try {
      items = Array.isArray(batch) ? batch : [batch];
    } catch {
      ink.ignored += 1;
      return 0;
    }
    const view = ink.view;
    let place = null; // made on the first packet that has samples: it reads the layout once
    const placer = () => {
      if (!place) {
        place = view ? view.placer() : (sample, packet) => {
          const scale = packet.width > 0 && window.innerWidth > 0 ? window.innerWidth / packet.width : 1;
          return { x: sample[0] * scale, y: sample[1] * scale };
        };
      }
      return place;
    };
    let accepted = 0;
    let redraw = false;
    let viewWidth = 0; // the web view's width in points, from the last packet that has it
    try {
      for (let i = 0; i < items.length; i += 1) {
        let copy = null;
        try {
          copy = copyPacket(items[i]);
        } catch {
          copy = null; // a packet whose fields cannot be read
        }
        if (!copy) {
          ink.ignored += 1;
          continue;
        }
        remember(copy);
        accepted += 1;
        ink.accepted += 1;
        ink.lastPhase = copy.phase;
        viewWidth = copy.width > 0 ? copy.width : viewWidth;
        try {
          redraw = apply(copy, copy.samples.length ? placer() : null) || redraw;
        } catch {
          redraw = true; // the packet is kept; the sheet is drawn again from what it holds
        }
      }
    } catch {
      ink.ignored += 1; // a batch whose length cannot be read
    }
    if (view) {
      try {
        view.update(redraw, viewWidth);
      } catch {
        // The sheet shows what it can; the packets are kept.
      }
    }
    return accepted;
  }

  function clearStrokes() {
    ink.strokes = [];
    ink.open.clear();
  }

  const feed = {
    accept: accept,
    // Copies of the last KEPT_PACKETS packets accepted, in the order they came.
    get received() {
      return ink.log.slice(-KEPT_PACKETS).map(clonePacket);
    },
    // The host's strokes on the sheet since it was last cleared, oldest first. A cancelled stroke
    // stays listed with phase "cancel" and nothing drawn.
    get strokes() {
      return ink.strokes
        .filter((stroke) => stroke.source === "pen")
        .map((stroke) => ({ id: stroke.id, phase: stroke.phase, points: stroke.count, tool: stroke.tool }));
    },
    get accepted() {
      return ink.accepted;
    },
    get ignored() {
      return ink.ignored;
    },
    // The state of the "pencilRegions" requests; null until the panel is mounted.
    get regions() {
      return ink.view ? ink.view.regions() : null;
    },
    // Sends the sheet's place unless the host already has it, then resolves with the regions
    // state once no "pencilRegions" request waits for its reply.
    regionsSettled() {
      return ink.view ? ink.view.regionsSettled() : Promise.resolve(null);
    },
  };

  // ---- Drawing --------------------------------------------------------------------------------

  const middle = (a, b) => ({ x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 });

  function prepare(context, stroke) {
    context.globalCompositeOperation = stroke.tool === "eraser" ? "destination-out" : "source-over";
    context.strokeStyle = stroke.color;
    context.fillStyle = stroke.color;
    context.lineCap = "round";
    context.lineJoin = "round";
  }

  // Paints the points of `stroke` not yet on the sheet: a dot for the first point, then curves
  // through the midpoints between samples with each sample as the control point, and the last
  // stretch to the pen's final point once the stroke is over.
  function paint(context, stroke) {
    const points = stroke.points;
    if (stroke.cancelled || points.length === 0) {
      return;
    }
    prepare(context, stroke);
    if (stroke.painted === 0) {
      const first = points[0];
      context.beginPath();
      context.arc(first.x, first.y, first.w / 2, 0, Math.PI * 2);
      context.fill();
      stroke.painted = 1;
    }
    for (let k = stroke.painted; k < points.length; k += 1) {
      const control = points[k - 1];
      const start = k === 1 ? points[0] : middle(points[k - 2], control);
      const end = middle(control, points[k]);
      context.lineWidth = (control.w + points[k].w) / 2;
      context.beginPath();
      context.moveTo(start.x, start.y);
      context.quadraticCurveTo(control.x, control.y, end.x, end.y);
      context.stroke();
    }
    stroke.painted = points.length;
    if (stroke.ended && !stroke.tailPainted && points.length > 1) {
      const last = points[points.length - 1];
      const from = middle(points[points.length - 2], last);
      context.lineWidth = last.w;
      context.beginPath();
      context.moveTo(from.x, from.y);
      context.lineTo(last.x, last.y);
      context.stroke();
      stroke.tailPainted = true;
    }
  }

  // ---- The panel ------------------------------------------------------------------------------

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

  function mount(container, send) {
    const native = window.quilloryNativePencil === true;

    const regionStatus = el("span", { id: "pen-regions", class: "status", role: "status" });
    const penButton = el("button", { id: "pen-tool-pen", type: "button", class: "small", "aria-pressed": "true", text: TOOL_NAMES.pen });
    const eraserButton = el("button", { id: "pen-tool-eraser", type: "button", class: "small", "aria-pressed": "false", text: TOOL_NAMES.eraser });
    const tools = el("div", { class: "pen-tools", role: "group", "aria-label": "Công cụ" }, [penButton, eraserButton]);
    const colorInput = el("input", { id: "pen-color", type: "color", value: "#1d2433", "aria-label": "Màu bút" });
    const sizeInput = el("input", { id: "pen-size", type: "range", min: "1", max: "32", step: "1", value: "4", "aria-label": "Cỡ nét" });
    const sizeValue = el("output", { id: "pen-size-value", for: "pen-size", class: "pen-size-value", text: "4 px" });
    const clearButton = el("button", { id: "pen-clear", type: "button", text: "Xóa" });
    const colorField = el("label", { class: "field pen-color-field" }, [el("span", { text: "Màu" }), colorInput]);
    const sizeField = el("label", { class: "field grow pen-size-field" }, [
      el("span", {}, ["Cỡ nét ", sizeValue]),
      sizeInput,
    ]);
    const toolField = el("div", { class: "field pen-tool-field" }, [el("span", { text: "Công cụ" }), tools]);
    const canvas = el("canvas", {
      id: "pen-canvas",
      class: "pen-canvas",
      role: "img",
      "aria-label": "Trang giấy vẽ bằng bút",
    });
    const empty = el("p", {
      class: "pen-empty",
      text: native ? "Viết hoặc vẽ ở đây bằng bút." : "Ngoài Quillory: vẽ thử bằng chuột.",
    });
    const surface = el("div", { class: "pen-surface" }, [canvas, empty]);
    const controls = el("div", { class: "row actions pen-controls" }, [toolField, colorField, sizeField, clearButton]);
    const status = el("span", { id: "pen-status", class: "status", role: "status" });
    const note = el("span", { id: "pen-note", class: "status pen-note" });

    let tool = "pen";
    let previousTool = "pen";
    const size = () => clamp(Number(sizeInput.value) || 4, 1, 32);
    const color = () => (/^#[0-9a-f]{6}$/i.test(colorInput.value) ? colorInput.value.toLowerCase() : "#1d2433");

    // ---- Sheet --------------------------------------------------------------------------------
    const context = canvas.getContext("2d");
    let cssWidth = 0;
    let cssHeight = 0;
    let ratio = 0;
    // The page zoom. WebKit leaves devicePixelRatio alone when the page is zoomed, so the sheet
    // learns it from the packets: the view's width in points over the viewport's in CSS pixels.
    let zoom = 1;

    function redraw() {
      if (!context) {
        return;
      }
      context.setTransform(1, 0, 0, 1, 0, 0);
      context.globalCompositeOperation = "source-over";
      context.clearRect(0, 0, canvas.width, canvas.height);
      context.setTransform(ratio, 0, 0, ratio, 0, 0);
      for (const stroke of ink.strokes) {
        stroke.painted = 0;
        stroke.tailPainted = false;
        paint(context, stroke);
      }
    }

    // Sizes the bitmap to the sheet's CSS size times the device pixel ratio and the page zoom;
    // draws it again when either changed.
    function fit() {
      const rect = canvas.getBoundingClientRect();
      const dpr = clamp((window.devicePixelRatio > 0 ? window.devicePixelRatio : 1) * zoom, 0.5, 4);
      if (rect.width === cssWidth && rect.height === cssHeight && dpr === ratio) {
        return;
      }
      cssWidth = rect.width;
      cssHeight = rect.height;
      ratio = dpr;
      canvas.width = Math.max(1, Math.round(cssWidth * dpr));
      canvas.height = Math.max(1, Math.round(cssHeight * dpr));
      redraw();
    }

    function showCounts() {
      const strokes = ink.strokes.filter((stroke) => !stroke.cancelled && stroke.points.length > 0).length;
      const parts = [
        `${ink.accepted.toLocaleString("vi-VN")} gói`,
        `${ink.seen.toLocaleString("vi-VN")} nét nhận`,
        `${strokes.toLocaleString("vi-VN")} nét trên giấy`,
        ink.lastPhase ? `pha cuối: ${ink.lastPhase} (${PHASE_NAMES[ink.lastPhase]})` : "chưa có gói nào",
      ];
      if (ink.ignored > 0) {
        parts.push(`${ink.ignored.toLocaleString("vi-VN")} gói sai bị bỏ qua`);
      }
      status.textContent = parts.join(" · ");
      empty.hidden = ink.strokes.some((stroke) => !stroke.cancelled && stroke.points.length > 0);
    }

    // ---- Regions ------------------------------------------------------------------------------
    const regionState = { sent: 0, settled: 0, pending: false, body: null, reply: undefined, error: null };
    let accepted = null; // the text of the last body the host took
    let queued = false; // another request waits for the one in flight
    let queuedForced = false;
    let waiters = [];

    const diameter = () => (tool === "eraser" ? size() * ERASER_SCALE : size());
    const hoverColor = () => (tool === "eraser" ? ERASER_RING : color());

    function regionsBody() {
      const rect = canvas.getBoundingClientRect();
      const shown = canvas.isConnected && rect.width > 0 && rect.height > 0;
      const edges = [rect.left, rect.top, rect.right, rect.bottom].map(round2);
      return {
        op: "pencilRegions",
        width: window.innerWidth,
        height: window.innerHeight,
        regions: shown ? [edges] : [],
        hoverRegions: shown ? [[...edges, round2(diameter())]] : [],
        hoverColor: hoverColor(),
      };
    }

    function sayRegions(text, kind) {
      regionStatus.textContent = text;
      regionStatus.className = kind ? `status ${kind}` : "status";
    }

    function settle() {
      if (regionState.pending || queued) {
        return;
      }
      const done = waiters;
      waiters = [];
      const state = regionsCopy();
      for (const resolve of done) {
        resolve(state);
      }
    }

    // Tells the host where the sheet is, unless it already has exactly that (or `forced`). One
    // request at a time: what changes meanwhile goes out once the reply is in.
    async function postRegions(forced) {
      if (!channel()) {
        sayRegions("Ngoài Quillory: không gửi vùng vẽ.", "");
        settle();
        return;
      }
      if (regionState.pending) {
        queued = true;
        queuedForced = queuedForced || forced === true;
        return;
      }
      let body;
      try {
        body = regionsBody();
      } catch (error) {
        sayRegions(`Vùng vẽ: ${messageOf(error)}`, "bad");
        settle();
        return;
      }
      const text = JSON.stringify(body);
      if (forced !== true && text === accepted) {
        settle();
        return;
      }
      regionState.pending = true;
      regionState.sent += 1;
      regionState.body = body;
      try {
        const reply = await send(body);
        accepted = text;
        regionState.reply = reply;
        regionState.error = null;
        const where = body.regions.length ? "đã báo vị trí trang giấy" : "trang giấy đang ẩn";
        sayRegions(`Vùng vẽ: ${where} · máy chủ trả lời ${JSON.stringify(reply) ?? "(không có giá trị)"}`, "ok");
      } catch (error) {
        accepted = null;
        regionState.reply = undefined;
        regionState.error = messageOf(error);
        sayRegions(`Vùng vẽ: ${regionState.error}`, "bad");
      } finally {
        regionState.pending = false;
        regionState.settled += 1;
      }
      if (queued) {
        const again = queuedForced;
        queued = false;
        queuedForced = false;
        postRegions(again);
      } else {
        settle();
      }
    }

    function regionsCopy() {
      return {
        sent: regionState.sent,
        settled: regionState.settled,
        pending: regionState.pending || queued,
        body: regionState.body ? JSON.parse(JSON.stringify(regionState.body)) : null,
        reply: regionState.reply,
        error: regionState.error,
      };
    }

    // At most one layout check per frame; the timer stands in when frames do not come (a hidden
    // window).
    let scheduled = false;
    let frame = 0;
    let timer = 0;
    function schedule() {
      if (scheduled) {
        return;
      }
      scheduled = true;
      const run = () => {
        if (!scheduled) {
          return;
        }
        scheduled = false;
        cancelAnimationFrame(frame);
        clearTimeout(timer);
        try {
          fit();
        } catch {
          // The next layout change tries again.
        }
        postRegions(false);
      };
      frame = requestAnimationFrame(run);
      timer = setTimeout(run, 120);
    }

    // ---- Tools --------------------------------------------------------------------------------
    function setTool(next) {
      if (next !== tool) {
        previousTool = tool;
        tool = next;
      }
      penButton.setAttribute("aria-pressed", String(tool === "pen"));
      eraserButton.setAttribute("aria-pressed", String(tool === "eraser"));
      surface.classList.toggle("erasing", tool === "eraser");
      postRegions(false);
    }

    function showSize() {
      sizeValue.textContent = `${size()} px`;
    }

    let flashTimer = 0;
    function flash(node) {
      for (const lit of container.querySelectorAll(".pen-flash")) {
        lit.classList.remove("pen-flash");
      }
      clearTimeout(flashTimer);
      node.classList.add("pen-flash");
      flashTimer = setTimeout(() => node.classList.remove("pen-flash"), 1600);
    }
    function say(text) {
      note.textContent = `${clock()} · ${text}`;
    }

    // The pen's barrel button.
    function onTap(event) {
      const detail = event.detail;
      const action = detail && typeof detail === "object" ? detail.action : undefined;
      if (action === "eraser") {
        setTool(tool === "eraser" ? (previousTool === "eraser" ? "pen" : previousTool) : "eraser");
        say(tool === "eraser" ? "Nút bút: bật tẩy." : "Nút bút: tắt tẩy, trở lại bút.");
        flash(tools);
      } else if (action === "previous") {
        if (previousTool === tool) {
          say(`Nút bút: về công cụ trước — chưa đổi công cụ nào, vẫn là ${TOOL_NAMES[tool]}.`);
        } else {
          setTool(previousTool);
          say(`Nút bút: về công cụ trước (${TOOL_NAMES[tool]}).`);
        }
        flash(tools);
      } else if (action === "palette") {
        colorInput.focus({ preventScroll: true });
        flash(colorField);
        say("Nút bút: chọn màu.");
      } else if (action === "attributes") {
        sizeInput.focus({ preventScroll: true });
        flash(sizeField);
        say("Nút bút: chỉnh cỡ nét.");
      } else if (action === "context") {
        (tool === "eraser" ? eraserButton : penButton).focus({ preventScroll: true });
        flash(controls);
        say("Nút bút: mở công cụ, màu và cỡ nét.");
      } else {
        const named = typeof action === "string" && action ? ` “${action.slice(0, 40)}”` : "";
        say(`Nút bút: thao tác${named} không rõ, bỏ qua.`);
      }
    }

    // ---- The view the feed draws through -------------------------------------------------------
    const view = {
      look: () => ({ tool: tool, color: color(), size: size() }),
      // Host points to sheet CSS pixels: points × (innerWidth ÷ the view's width in points), less
      // the sheet's place in the viewport. The layout is read once per batch.
      placer() {
        const rect = canvas.getBoundingClientRect();
        return (sample, packet) => {
          const scale = packet.width > 0 && window.innerWidth > 0 ? window.innerWidth / packet.width : 1;
          return { x: sample[0] * scale - rect.left, y: sample[1] * scale - rect.top };
        };
      },
      update(full, viewWidth) {
        const seen = viewWidth > 0 && window.innerWidth > 0 ? viewWidth / window.innerWidth : zoom;
        if (Math.abs(seen - zoom) > 0.01 && seen >= 0.25 && seen <= 8) {
          zoom = seen;
          const before = ratio;
          fit();
          full = full && ratio === before; // fit() has drawn everything again if the bitmap changed
        }
        if (full) {
          redraw();
        } else if (context) {
          for (const stroke of ink.strokes) {
            if (stroke.painted < stroke.points.length || (stroke.ended && !stroke.tailPainted)) {
              paint(context, stroke);
            }
          }
        }
        showCounts();
      },
      regions: regionsCopy,
      // Sends the sheet's place now unless the host already has it, then resolves once no
      // request waits for its reply.
      regionsSettled() {
        const settled = new Promise((resolve) => waiters.push(resolve));
        postRegions(false);
        return settled;
      },
    };

    // ---- Drawing with a mouse outside the host -------------------------------------------------
    // Inside Quillory the host delivers pen strokes itself, and its pointer events must not draw
    // a second time.
    let pointerStroke = null;
    let pointerId = null;
    let pointerCount = 0;
    function pointerPoint(event) {
      const rect = canvas.getBoundingClientRect();
      const pressure = event.pointerType === "mouse" || !(event.pressure > 0) ? NO_PRESSURE : event.pressure;
      return { x: event.clientX - rect.left, y: event.clientY - rect.top, pressure: pressure };
    }
    if (!native) {
      canvas.addEventListener("pointerdown", (event) => {
        if (pointerStroke || (event.pointerType === "mouse" && event.button !== 0)) {
          return;
        }
        event.preventDefault();
        pointerCount += 1;
        pointerId = event.pointerId;
        try {
          canvas.setPointerCapture(pointerId);
        } catch {
          // Drawing still works while the pointer stays over the sheet.
        }
        pointerStroke = newStroke("pointer", `p${pointerCount}`);
        const point = pointerPoint(event);
        addPoint(pointerStroke, point.x, point.y, point.pressure);
        view.update(false);
      });
      canvas.addEventListener("pointermove", (event) => {
        if (!pointerStroke || event.pointerId !== pointerId) {
          return;
        }
        const events = typeof event.getCoalescedEvents === "function" ? event.getCoalescedEvents() : [];
        for (const each of events.length ? events : [event]) {
          const point = pointerPoint(each);
          addPoint(pointerStroke, point.x, point.y, point.pressure);
        }
        view.update(false);
      });
      const finish = (cancelled) => (event) => {
        if (!pointerStroke || event.pointerId !== pointerId) {
          return;
        }
        pointerStroke.ended = true;
        pointerStroke.phase = cancelled ? "cancel" : "up";
        if (cancelled) {
          pointerStroke.cancelled = true;
          pointerStroke.points = [];
        }
        pointerStroke = null;
        pointerId = null;
        view.update(cancelled);
      };
      canvas.addEventListener("pointerup", finish(false));
      canvas.addEventListener("pointercancel", finish(true));
    }

    // ---- Layout -------------------------------------------------------------------------------
    const card = el("section", { class: "card pen-panel" }, [
      el("div", { class: "card-head" }, [el("h2", { text: "Bút" }), regionStatus]),
      controls,
      surface,
      el("div", { class: "pen-foot" }, [status, note]),
    ]);
    container.append(card);

    penButton.addEventListener("click", () => setTool("pen"));
    eraserButton.addEventListener("click", () => setTool("eraser"));
    colorInput.addEventListener("input", () => {
      if (tool === "eraser") {
        setTool("pen"); // picking a colour means drawing with it
      } else {
        postRegions(false);
      }
    });
    sizeInput.addEventListener("input", () => {
      showSize();
      postRegions(false);
    });
    clearButton.addEventListener("click", () => {
      clearStrokes();
      pointerStroke = null;
      pointerId = null;
      redraw();
      showCounts();
      say("Đã xóa trang giấy.");
    });
    window.addEventListener("quillorypenciltap", onTap);
    window.addEventListener("resize", schedule);
    window.addEventListener("scroll", schedule, { passive: true });
    // A request the host refused (its pen input was not ready) is tried again when the window
    // comes back.
    window.addEventListener("focus", () => {
      if (regionState.error !== null) {
        postRegions(true);
      }
    });
    if (typeof ResizeObserver === "function") {
      // The sheet's own size, and the page's: content that grows above the sheet moves it.
      const observer = new ResizeObserver(schedule);
      observer.observe(canvas);
      observer.observe(document.documentElement);
    }
    document.fonts?.ready?.then(schedule, () => {});

    ink.view = view;
    showSize();
    fit();
    redraw();
    showCounts();
    postRegions(false);
    return { element: card, setTool: setTool, clear: () => clearButton.click() };
  }

  mount.feed = feed;
  globalThis.QuilloryPanels = globalThis.QuilloryPanels || {};
  globalThis.QuilloryPanels.pen = mount;
})();
