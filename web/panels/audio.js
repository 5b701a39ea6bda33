"use strict";

// Audio panel of the reference page: record a lecture through the host, play it back, keep the
// recordings the host still holds until they are acknowledged, and turn audio into timed text.
// The page names each recording with a UUID it makes; the host answers with lower-case ids and
// keeps the file until "audioAcknowledge". The ids not yet acknowledged are remembered here, as
// the real page keeps them, so that a recording lost with a reload can be recovered.
globalThis.QuilloryPanels = globalThis.QuilloryPanels || {};

QuilloryPanels.audio = function mount(container, send) {
  const el = (tag, props = {}, ...children) => {
    const node = Object.assign(document.createElement(tag), props);
    node.append(...children);
    return node;
  };
  const messageOf = (error) => (error instanceof Error ? error.message : String(error?.message ?? error));
  const scope = () => document.getElementById("scope")?.value || "guest";
  const clock = (seconds) => {
    const whole = Math.max(0, Math.floor(seconds));
    return `${String(Math.floor(whole / 60)).padStart(2, "0")}:${String(whole % 60).padStart(2, "0")}`;
  };

  // ---- Recordings the host still keeps -------------------------------------------------------
  const KEPT = "quillory.audio.kept";
  const kept = () => {
    try {
      const list = JSON.parse(localStorage.getItem(KEPT) ?? "[]");
      return Array.isArray(list) ? list.filter((id) => typeof id === "string") : [];
    } catch {
      return [];
    }
  };
  const keep = (ids) => localStorage.setItem(KEPT, JSON.stringify([...new Set(ids)]));

  const status = el("span", {id: "audio-status", className: "status", role: "status"});
  const say = (text, kind = "") => {
    status.textContent = text;
    status.className = kind ? `status ${kind}` : "status";
  };
  const elapsed = el("span", {id: "audio-clock", className: "audio-clock", textContent: "00:00"});
  const player = el("audio", {id: "audio-player", controls: true});
  const playerInfo = el("span", {id: "audio-player-info", className: "hint"});
  const list = el("ul", {id: "audio-kept", className: "audio-kept"});

  let running = null;  // {id, started, timer}
  const recordButton = el("button", {id: "audio-record", type: "button", className: "primary",
                                     textContent: "Ghi âm"});
  const stopButton = el("button", {id: "audio-stop", type: "button", textContent: "Dừng",
                                   disabled: true});

  let lastAudio = null;  // {data, duration} of the last recording shown
  function show(id, audio) {
    lastAudio = audio;
    player.src = audio.data;
    playerInfo.textContent = `${id.slice(0, 8)}… · ${audio.duration.toFixed(1)} giây`;
  }

  function startClock(id, since = Date.now()) {
    running = {id, started: since};
    running.timer = setInterval(() => {
      elapsed.textContent = clock((Date.now() - running.started) / 1000);
    }, 250);
    recordButton.disabled = true;
    stopButton.disabled = false;
  }
  function stopClock() {
    if (running) {
      clearInterval(running.timer);
    }
    running = null;
    recordButton.disabled = false;
    stopButton.disabled = true;
  }

  async function record() {
    const id = crypto.randomUUID();
    say("Đang bắt đầu…");
    try {
      await send({op: "audioStart", id});
      keep([...kept(), id]);
      startClock(id);
      elapsed.textContent = "00:00";
      say("Đang ghi âm", "ok");
    } catch (error) {
      say(messageOf(error), "bad");
    }
    renderKept();
  }

  async function stop() {
    if (!running) {
      return;
    }
    const id = running.id;
    say("Đang lưu…");
    try {
      const audio = await send({op: "audioStop", id: id.toLowerCase()});
      stopClock();
      show(id, audio);
      say(`Đã ghi ${audio.duration.toFixed(1)} giây`, "ok");
    } catch (error) {
      say(messageOf(error), "bad");
      const now = await send({op: "audioStatus"}).catch(() => "");
      if (now !== id.toLowerCase()) {
        stopClock();
      }
    }
    renderKept();
  }

  async function recover(id) {
    try {
      const audio = await send({op: "audioRecover", id});
      show(id, audio);
      say(`Đã lấy lại ${audio.duration.toFixed(1)} giây`, "ok");
    } catch (error) {
      say(messageOf(error), "bad");
    }
  }

  async function acknowledge(id) {
    try {
      await send({op: "audioAcknowledge", id});
      keep(kept().filter((other) => other !== id));
      say("Máy đã xóa bản ghi.", "ok");
    } catch (error) {
      say(messageOf(error), "bad");
    }
    renderKept();
  }

  function renderKept() {
    const ids = kept().filter((id) => !running || id !== running.id);
    if (!ids.length) {
      list.replaceChildren(el("li", {className: "hint", textContent: "Không có bản ghi nào chờ."}));
      return;
    }
    list.replaceChildren(...ids.map((id) => {
      const item = el("li", {},
        el("code", {textContent: id.slice(0, 8)}),
        el("button", {type: "button", textContent: "Lấy lại", onclick: () => recover(id)}),
        el("button", {type: "button", textContent: "Xóa khỏi máy", onclick: () => acknowledge(id)}));
      item.dataset.id = id;
      return item;
    }));
  }

  recordButton.addEventListener("click", record);
  stopButton.addEventListener("click", stop);

  // ---- Transcription --------------------------------------------------------------------------
  const language = el("select", {id: "audio-language"},
    el("option", {value: "en-US", textContent: "Tiếng Anh (en-US)"}),
    el("option", {value: "vi-VN", textContent: "Tiếng Việt (vi-VN)"}));
  language.setAttribute("aria-label", "Ngôn ngữ");
  const allowServer = el("input", {id: "audio-allow-server", type: "checkbox"});
  const file = el("input", {id: "audio-file", type: "file", accept: "audio/*,.m4a,.webm"});
  file.setAttribute("aria-label", "Tệp âm thanh");
  const segments = el("ol", {id: "audio-segments", className: "audio-segments"});
  const transcribeStatus = el("span", {id: "audio-transcribe-status", className: "status",
                                       role: "status"});
  const sayTranscribe = (text, kind = "") => {
    transcribeStatus.textContent = text;
    transcribeStatus.className = kind ? `status ${kind}` : "status";
  };

  const readAsDataUrl = (blob) => new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(blob);
  });

  // Transcribes a data URL; resolves with the reply or null when the host refused.
  async function transcribe(data) {
    segments.replaceChildren();
    sayTranscribe("Đang chép lời…");
    try {
      const reply = await send({op: "audioTranscribe", scope: scope(), language: language.value,
                                data, allowAppleService: allowServer.checked});
      segments.replaceChildren(...reply.segments.map((segment) =>
        el("li", {}, el("time", {textContent: clock(segment.startMs / 1000)}), ` ${segment.text}`)));
      sayTranscribe(`${reply.segments.length} đoạn`, "ok");
      return reply;
    } catch (error) {
      sayTranscribe(messageOf(error), "bad");
      return null;
    }
  }

  const fromRecording = el("button", {id: "audio-transcribe-recording", type: "button",
                                      textContent: "Chép lời bản ghi đang mở"});
  fromRecording.addEventListener("click", () => {
    if (!lastAudio) {
      sayTranscribe("Chưa có bản ghi nào đang mở.", "bad");
      return;
    }
    transcribe(lastAudio.data);
  });
  const fromFile = el("button", {id: "audio-transcribe-file", type: "button",
                                 textContent: "Chép lời tệp"});
  fromFile.addEventListener("click", async () => {
    const chosen = file.files?.[0];
    if (!chosen) {
      sayTranscribe("Hãy chọn một tệp âm thanh.", "bad");
      return;
    }
    transcribe(await readAsDataUrl(chosen));
  });

  const card = el("section", {id: "audio-panel"},
    el("div", {className: "card-head"}, el("h3", {textContent: "Ghi âm và chép lời"}), status),
    el("div", {className: "row"}, recordButton, stopButton, elapsed),
    el("div", {className: "row"}, player, playerInfo),
    el("h4", {textContent: "Bản ghi máy còn giữ"}),
    list,
    el("h4", {textContent: "Chép lời"}),
    el("div", {className: "row"}, language,
       el("label", {className: "check"}, allowServer, " Cho phép dịch vụ giọng nói của máy chủ")),
    el("div", {className: "row"}, fromRecording, file, fromFile, transcribeStatus),
    segments,
  );
  container.append(card);

  // A recording the host is still making (the page was reloaded meanwhile) shows as running.
  send({op: "audioStatus"}).then((id) => {
    if (id) {
      keep([...kept(), id]);
      startClock(id);
      say("Đang ghi âm (bắt đầu trước khi tải lại trang)", "ok");
    }
    renderKept();
  }).catch(() => renderKept());

  return {card, record, stop, recover, acknowledge, transcribe};
};
