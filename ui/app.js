// The status page: reads the agent's local API with the key it was opened
// with and shows each folder backup. Everything shown comes from the API and
// is written as text, never as markup.
"use strict";

const KEY_STORAGE = "halvo-client-backup-api-key";
const FAST_REFRESH_MS = 1000;  // while a run is in progress
const SLOW_REFRESH_MS = 5000;

const $ = (id) => document.getElementById(id);

// The key arrives in the fragment, which the browser never sends to the
// server; it is kept for this tab only and taken out of the address bar so
// that it is not left in the history or shown over a shoulder.
function takeKey() {
  const match = /(?:^#|&)key=([^&]*)/.exec(window.location.hash);
  if (match) {
    try {
      sessionStorage.setItem(KEY_STORAGE, decodeURIComponent(match[1]));
    } catch (e) {
      // Storage refused: the key lives in this page only.
      window.halvoKey = decodeURIComponent(match[1]);
    }
    history.replaceState(null, "", window.location.pathname + window.location.search);
  }
  return sessionStorage.getItem(KEY_STORAGE) || window.halvoKey || "";
}

class Refused extends Error {}

async function call(method, path, body) {
  const init = { method, headers: { Authorization: apiKey }, cache: "no-store" };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const response = await fetch(path, init);  // throws when the agent cannot be reached
  let answer = null;
  try {
    answer = await response.json();
  } catch (e) {
    answer = null;
  }
  const message = answer && typeof answer.message === "string" ? answer.message : response.statusText;
  if (response.status === 403) throw new Refused(message);
  if (!response.ok) throw new Error(message || String(response.status));
  return answer;
}

// Texts of figures.
function bytesText(n) {
  if (typeof n !== "number" || n < 0) return "unknown";
  const units = ["bytes", "KB", "MB", "GB", "TB"];
  let i = 0;
  let v = n;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return (i === 0 ? String(v) : v.toFixed(1)) + " " + units[i];
}

function durationText(seconds) {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return s + " s";
  const m = Math.floor(s / 60);
  if (m < 60) return m + " min " + (s % 60) + " s";
  const h = Math.floor(m / 60);
  if (h < 48) return h + " h " + (m % 60) + " min";
  return Math.floor(h / 24) + " days " + (h % 24) + " h";
}

// "15:02" in the page's time zone: when something began today, as a
// status line says it.
function clockText(epochSeconds) {
  const d = new Date(epochSeconds * 1000);
  const pad = (n) => String(n).padStart(2, "0");
  const time = pad(d.getHours()) + ":" + pad(d.getMinutes());
  const today = new Date();
  if (d.toDateString() === today.toDateString()) return time;
  return d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate()) + " " + time;
}

function agoText(epochSeconds) {
  const d = Date.now() / 1000 - epochSeconds;
  if (d < 0) return "just now";
  return durationText(d) + " ago";
}

const STAGE_NAMES = { scan: "Scanning files", server_check: "Asking the device what it needs", transfer: "Uploading" };

// Per folder: its card's elements and what the page remembers of its run.
const cards = new Map();

function newCard(path) {
  const node = $("folder-template").content.firstElementChild.cloneNode(true);
  const card = {
    node,
    path,
    el: (selector) => node.querySelector(selector),
    run: null,     // { stage, totalFiles, totalBytes, eta, etaAt }
    errorsCid: undefined,
    record: null,
  };
  card.el(".folder-path").textContent = path;
  card.el(".pause").addEventListener("click", () => togglePause(card));
  card.el(".remove").addEventListener("click", () => removeFolder(card));
  card.el(".verify").addEventListener("click", () => verifyFolder(card));
  card.el(".verify").setAttribute("aria-label", "Verify the device's copy of " + path);
  return card;
}

function showRun(card, record) {
  const runBox = card.el(".run");
  const session = record.session;
  if (!record.in_progress || !session) {
    card.run = null;
    runBox.hidden = true;
    return;
  }
  const stage = session.stage || "";
  if (!card.run || card.run.stage !== stage) {
    card.run = { stage, totalFiles: 0, totalBytes: 0, eta: null, etaAt: 0 };
  }
  const run = card.run;
  const remaining = typeof session.remaining_count === "number" ? session.remaining_count : null;
  const bar = card.el(".bar");
  const figures = [];
  card.el(".stage").textContent = STAGE_NAMES[stage] || "Starting";

  if (stage === "scan" && remaining !== null && record.client_folder_count > 0) {
    run.totalFiles = record.client_folder_count;
  } else if (remaining !== null) {
    // The first count of the stage is its total: counts only go down.
    run.totalFiles = Math.max(run.totalFiles, remaining);
  }
  if (remaining !== null && run.totalFiles > 0) {
    const done = run.totalFiles - remaining;
    bar.max = run.totalFiles;
    bar.value = done;
    figures.push(done + " of " + run.totalFiles + " files");
  } else {
    bar.removeAttribute("value");  // indeterminate
  }

  if (stage === "transfer" && typeof session.remaining_size === "number") {
    // The agent says the transfer's whole size; an older agent does not, and
    // then the first remaining size stands in (it only goes down).
    const total = typeof session.total_size === "number" ? session.total_size
                                                          : Math.max(run.totalBytes, session.remaining_size);
    run.totalBytes = total;
    if (typeof session.total_count === "number" && remaining !== null && session.total_count > 0) {
      figures[0] = (session.total_count - remaining) + " of " + session.total_count + " files";
    }
    if (total > 0) {
      // By the byte, so the bar moves within a big file too.
      bar.max = total;
      bar.value = total - session.remaining_size;
      figures.push(bytesText(total - session.remaining_size) + " of " + bytesText(total));
    }
    if (typeof session.speed === "number" && session.speed > 0) {
      // The agent's speed is that of the last five seconds. The estimate is
      // smoothed against where the last one would be by now, so it falls
      // second by second without lagging behind a steady transfer.
      const now = Date.now() / 1000;
      const estimate = session.remaining_size / session.speed;
      const carried = run.eta === null ? estimate : Math.max(0, run.eta - (now - run.etaAt));
      run.eta = 0.5 * carried + 0.5 * estimate;
      run.etaAt = now;
      figures.push(bytesText(session.speed) + "/s");
      figures.push("about " + durationText(run.eta) + " left");
    }
  }
  bar.setAttribute("aria-label", "Progress of " + card.path);
  card.el(".run-figures").textContent = figures.join(" · ");
  runBox.hidden = false;
}

function showRecord(card, record) {
  card.record = record;
  card.el(".destination").textContent = record.backup_folder_path || "not known yet";
  card.el(".local-size").textContent =
    record.client_folder_count >= 0
      ? record.client_folder_count + " files, " + bytesText(record.client_folder_size)
      : record.client_folder_count === -2 ? "the folder cannot be read" : "not scanned yet";
  const last = card.el(".last-backup");
  if (typeof record.last_backup_succeeded === "boolean") {
    const when = typeof record.last_backup_time === "number" ? ", " + agoText(record.last_backup_time) : "";
    let text = (record.last_backup_succeeded ? "Succeeded" : "Failed") + when;
    if (!record.last_backup_succeeded && typeof record.last_success_time === "number") {
      text += "; last success " + agoText(record.last_success_time);
    }
    last.textContent = text;
    last.className = "last-backup " + (record.last_backup_succeeded ? "ok" : "failed");
  } else {
    last.textContent = "none yet";
    last.className = "last-backup";
  }
  // Behind: changes, a device difference or a failed run that no successful
  // run has covered yet. A run under way is about to cover them.
  const behind = typeof record.behind_since === "number" && !record.in_progress;
  card.el(".behind-label").hidden = !behind;
  card.el(".behind").hidden = !behind;
  if (behind) card.el(".behind").textContent = "since " + clockText(record.behind_since) + " (" + agoText(record.behind_since) + ")";
  card.el(".paused-badge").hidden = !record.paused;
  const pause = card.el(".pause");
  pause.textContent = record.paused ? "Resume" : "Pause";
  pause.setAttribute("aria-label", (record.paused ? "Resume " : "Pause ") + card.path);
  card.el(".remove").setAttribute("aria-label", "Remove " + card.path);
  showRun(card, record);
}

function showErrors(card, answer) {
  const box = card.el(".failures");
  if (!answer || !answer.count) {
    box.hidden = true;
    return;
  }
  if (answer.cid === card.errorsCid) return;  // unchanged: keep what the user opened
  card.errorsCid = answer.cid;
  card.el(".failures-title").textContent =
    "Last run's failures (" + answer.count + (answer.count === 1 ? " file)" : " files)");
  const body = card.el("tbody");
  body.replaceChildren();
  for (const e of answer.errors) {
    const row = document.createElement("tr");
    for (const text of [e.path, e.message]) {
      const cell = document.createElement("td");
      cell.textContent = text;
      row.appendChild(cell);
    }
    body.appendChild(row);
  }
  const more = answer.count - answer.errors.length;
  card.el(".failures-more").textContent = more > 0 ? "and " + more + " more" : "";
  box.hidden = false;
}

// The limit that all uploads share: the rate in force now, the timetable
// when it is one, and what all uploads together send.
function showUploadLimit(limit) {
  const box = $("upload-limit");
  if (!limit) {
    box.hidden = true;
    return;
  }
  $("limit-in-force").textContent =
    typeof limit.in_force_rate === "number" ? bytesText(limit.in_force_rate) + "/s" : "none";
  // A table's text says when the rate changes; a single rate says nothing more.
  const table = limit.limit && limit.limit.indexOf(",") >= 0 ? "(" + limit.limit + ")" : "";
  $("limit-table").textContent = table;
  $("current-rate").textContent = bytesText(typeof limit.current_rate === "number" ? limit.current_rate : 0) + "/s";
  box.hidden = false;
}

const DIFFERENCE_NAMES = {
  missing: "missing on the device",
  other_size: "of another size",
  only_on_device: "only on the device",
  other_content: "of other content",
  unreadable: "unreadable",
};

// The folder's latest verify (GET /backup/verify), or null when there is none.
function showVerify(card, job) {
  const result = card.el(".verify-result");
  const button = card.el(".verify");
  const running = !!job && job.state === "running";
  button.disabled = running;
  if (!job) {
    result.textContent = "not verified since the agent started";
    result.className = "verify-result";
    return false;
  }
  const counts = job.counts || {};
  let text;
  let kind = "";
  if (running) {
    const p = job.progress || {};
    text = "Verifying: " + (p.files_done || 0) + " of " + (p.files_total || 0) + " files";
  } else if (job.state === "failed") {
    text = "Could not verify: " + (job.error || "unknown error");
    kind = "failed";
  } else if (job.state === "stopped") {
    text = "The verify was stopped";
  } else if (job.matches) {
    text = "Matches the folder as last scanned: " + (counts.equal || 0) + " files" + (job.full ? ", content read back" : "");
    kind = "ok";
  } else {
    const parts = Object.keys(DIFFERENCE_NAMES)
      .filter((k) => counts[k] > 0)
      .map((k) => counts[k] + " " + DIFFERENCE_NAMES[k]);
    text = "Differs: " + parts.join(", ");
    kind = "failed";
  }
  if (!running && typeof job.finished_at === "number") text += " (" + agoText(job.finished_at) + ")";
  result.textContent = text;
  result.className = "verify-result " + kind;
  return running;
}

function verifyFolder(card) {
  act(card, () => call("POST", "/backup/verify?client_folder_path=" + encodeURIComponent(card.path)));
}

// The banner at the top: the device does not answer the agent, since when,
// and why. An agent without the operation shows none.
function showDevice(device) {
  const banner = $("device-banner");
  if (!device || device.reachable !== false) {
    banner.hidden = true;
    return false;
  }
  let text = "Device not reachable";
  if (typeof device.since === "number") text += " since " + clockText(device.since);
  if (typeof device.last_error === "string" && device.last_error) text += ": " + device.last_error;
  banner.textContent = text;
  banner.hidden = false;
  return true;
}

function setState(text, down) {
  const state = $("agent-state");
  state.textContent = text;
  state.classList.toggle("down", down);
}

function showRefusal(message) {
  $("folders").hidden = true;
  $("add").hidden = true;
  $("refused-message").textContent = message;
  $("refused").hidden = false;
  setState("Key refused", true);
}

let timer = null;

async function refresh() {
  clearTimeout(timer);
  let running = false;
  let verifying = false;
  try {
    const list = await call("GET", "/backup");
    const records = (list && list.data) || [];
    const seen = new Set();
    const listNode = $("folder-list");
    for (const record of records) {
      seen.add(record.client_folder_path);
      let card = cards.get(record.client_folder_path);
      if (!card) {
        card = newCard(record.client_folder_path);
        cards.set(record.client_folder_path, card);
      }
      listNode.appendChild(card.node);  // keeps the agent's order; moving keeps focus
      showRecord(card, record);
      running = running || !!record.in_progress;
    }
    for (const [path, card] of cards) {
      if (!seen.has(path)) {
        card.node.remove();
        cards.delete(path);
      }
    }
    $("no-folders").hidden = records.length > 0;
    await Promise.all(records.map(async (record) => {
      const card = cards.get(record.client_folder_path);
      const query = "?client_folder_path=" + encodeURIComponent(record.client_folder_path);
      try {
        showErrors(card, await call("GET", "/backup/errors" + query));
      } catch (e) {
        if (e instanceof Refused) throw e;
      }
      let job = null;
      try {
        job = await call("GET", "/backup/verify" + query);
      } catch (e) {
        if (e instanceof Refused) throw e;  // otherwise none yet (404)
      }
      verifying = showVerify(card, job) || verifying;
    }));
    try {
      showUploadLimit(await call("GET", "/upload/limit"));
    } catch (e) {
      if (e instanceof Refused) throw e;
      showUploadLimit(null);
    }
    let device = null;
    try {
      device = await call("GET", "/device");
    } catch (e) {
      if (e instanceof Refused) throw e;
    }
    const deviceDown = showDevice(device);
    $("folders").hidden = false;
    $("add").hidden = false;
    setState(running ? "A backup is running" : deviceDown ? "Agent connected, device not reachable" : "Agent connected",
             deviceDown);
  } catch (e) {
    if (e instanceof Refused) {
      showRefusal(e.message);
      return;  // a new key needs a new page
    }
    $("device-banner").hidden = true;  // what the agent said of it is no longer known
    setState("The agent cannot be reached at " + window.location.host + ". Retrying…", true);
  }
  clearTimeout(timer);  // an action's refresh may have overlapped this one
  timer = setTimeout(refresh, running || verifying ? FAST_REFRESH_MS : SLOW_REFRESH_MS);
}

async function act(card, work) {
  const error = card.el(".folder-error");
  error.textContent = "";
  try {
    await work();
  } catch (e) {
    if (e instanceof Refused) return showRefusal(e.message);
    error.textContent = e.message;
  }
  refresh();
}

function togglePause(card) {
  const r = card.record;
  const body = { client_folder_path: r.client_folder_path, backup_folder_path: r.backup_folder_path, paused: !r.paused };
  if (typeof r.keep_history_copy === "boolean") body.keep_history_copy = r.keep_history_copy;
  act(card, () => call("POST", "/backup", body));
}

function removeFolder(card) {
  if (!window.confirm("Stop backing up " + card.path + "? The copies on the device stay.")) return;
  act(card, () => call("DELETE", "/backup?client_folder_path=" + encodeURIComponent(card.path)));
}

// The shortest lexically equal form of an absolute path, as the agent keys
// folders: "/a//b/./c/../" is "/a/b".
function cleanPath(path) {
  const kept = [];
  for (const element of path.split("/")) {
    if (element === "" || element === ".") continue;
    if (element === "..") kept.pop();
    else kept.push(element);
  }
  return "/" + kept.join("/");
}

function inside(inner, outer) {
  if (inner === outer) return false;
  return outer === "/" || inner.startsWith(outer + "/");
}

// Folders inside each other are allowed, but the inner one's files go to
// the device once for each: the same words as the command line's.
function nestedWarnings(folder, configured) {
  const warnings = [];
  for (const other of configured.map(cleanPath)) {
    if (!inside(folder, other) && !inside(other, folder)) continue;
    const [inner, outer] = inside(folder, other) ? [folder, other] : [other, folder];
    warnings.push("warning: " + inner + " is inside " + outer + ", which is backed up too: its files will be sent twice");
  }
  return warnings;
}

function showWarnings(texts) {
  const node = $("add-warnings");
  node.replaceChildren();
  for (const text of texts) {
    const item = document.createElement("li");
    item.textContent = text;
    node.appendChild(item);
  }
}

async function addFolder(event) {
  event.preventDefault();
  const error = $("add-error");
  error.textContent = "";
  $("add-warnings").replaceChildren();
  const path = $("add-path").value.trim();
  // "files:/" is how the device names its root, as the CLI accepts it.
  const destination = $("add-destination").value.trim().replace(/^files:\//, "");
  if (!path || !destination) {
    error.textContent = "Give both the folder and the destination.";
    return;
  }
  // The folders shown now, before the new one joins them.
  const warnings = path.startsWith("/") ? nestedWarnings(cleanPath(path), [...cards.keys()]) : [];
  $("add-submit").disabled = true;
  try {
    await call("POST", "/backup", { client_folder_path: path, backup_folder_path: destination, paused: false });
    $("add-form").reset();
    showWarnings(warnings);
  } catch (e) {
    if (e instanceof Refused) showRefusal(e.message);
    else error.textContent = e.message;
  } finally {
    $("add-submit").disabled = false;
  }
  refresh();
}

const apiKey = takeKey();

document.addEventListener("DOMContentLoaded", () => {
  if (!apiKey) {
    $("no-key").hidden = false;
    setState("No key", true);
    return;
  }
  $("add-form").addEventListener("submit", addFolder);
  refresh();
});
