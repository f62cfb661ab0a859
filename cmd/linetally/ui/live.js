// The live view and what feeds it: the status answer, which decides between
// the setup and the live view; the recent events and the live event stream;
// and the status row with the offline and storage banners.

import { el, text, isObject, cut, clockFormat, parseTime, api, setMessage, state, listen, announce, shortLabel, onDemand } from './util.js';
import { processEvents, validEvents, clearData } from './values.js';
import { startChart, stopChart, reloadChart } from './chart.js';

const RECENT_LIMIT = 50;
const COLOR_ONLINE = '#2e7d32';
export const COLOR_IDLE = '#B0AEA5';
const COLOR_ERROR = '#d32f2f';
const SILENCE_MS = 25000;        // no event for this long: "No data since"
const STATUS_TRUSTED_MS = 20000; // a status answer older than this no longer decides
const STREAM_RETRY_MS = 5000;

export function setPolls(value) {
  el.statPolls.textContent = String(value);
}

export function setStatus(label, color) {
  el.statusText.textContent = label;
  el.statusDot.style.background = color;
}

function setBanner(node, title, reason) {
  node.textContent = '';
  if (!title) {
    node.hidden = true;
    return;
  }
  const box = document.createElement('div');
  box.appendChild(document.createTextNode(title));
  if (reason) {
    const small = document.createElement('span');
    small.className = 'alert-reason';
    small.textContent = reason;
    box.appendChild(small);
  }
  node.appendChild(box);
  node.hidden = false;
}

// The status card and the banner say what the server's "device_status"
// says. A server without it, or one that stopped answering, leaves them to
// the newest event: "Online" only after a successful poll, "Offline since"
// from the first failed one, and "No data since" when nothing has come for
// SILENCE_MS.
export function renderStatus() {
  const known = state.deviceStatus && Date.now() - state.deviceStatusAt < STATUS_TRUSTED_MS;
  if (!state.pastView && known) {
    renderDeviceStatus(state.deviceStatus);
    return;
  }
  if (state.pastView || !state.newestID) {
    setBanner(el.offlineBanner, '');
    el.statusSub.textContent = '';
    return;
  }
  const now = Date.now();
  const streamOpen = state.stream && state.stream.readyState === EventSource.OPEN;
  if (now - state.lastSeen > SILENCE_MS) {
    const since = clockFormat.format(new Date(state.lastSeen));
    setStatus('No data since ' + since, COLOR_ERROR);
    el.statusSub.textContent = streamOpen ? 'The device has not been polled' : 'Lost contact with the program';
    el.statusSub.className = 'stat-sub error';
    setBanner(el.offlineBanner, 'No data since ' + since, '');
  } else if (state.offlineSince) {
    const at = clockFormat.format(new Date(state.offlineSince));
    setStatus('Offline since ' + at, COLOR_ERROR);
    el.statusSub.textContent = cut(state.offlineReason, 120);
    el.statusSub.className = 'stat-sub error';
    setBanner(el.offlineBanner, 'Device offline since ' + at, cut(state.offlineReason, 240));
  } else {
    if (streamOpen || state.recentPending) setStatus('Online', COLOR_ONLINE);
    else setStatus('Reconnecting', COLOR_IDLE);
    el.statusSub.textContent = '';
    el.statusSub.className = 'stat-sub';
    setBanner(el.offlineBanner, '');
  }
}

function renderDeviceStatus(ds) {
  const since = parseTime(ds.since);
  const at = since ? clockFormat.format(since) : '';
  const reason = text(ds.error);
  let title = '';
  if (ds.state === 'online') {
    setStatus('Online', COLOR_ONLINE);
  } else if (ds.state === 'not_answering') {
    title = 'Not answering since ' + at;
    setStatus(title, COLOR_ERROR);
  } else if (ds.state === 'no_data') {
    title = at ? 'No data since ' + at : 'No data';
    setStatus(title, COLOR_ERROR);
  } else {
    setStatus('Connecting', COLOR_IDLE);
  }
  el.statusSub.textContent = title ? cut(reason, 120) : '';
  el.statusSub.className = 'stat-sub' + (title ? ' error' : '');
  setBanner(el.offlineBanner, title, cut(reason, 240));
}

// Asks for the status soon after live events, so that the card follows the
// server's decision about the device without waiting for the next check.
let refreshTimer = 0;
function refreshSoon() {
  clearTimeout(refreshTimer);
  refreshTimer = setTimeout(() => loadStatus(true), 500);
}

// Remembers a live event for the status; `arrived` is when it reached the
// page (0 for events of the recent list, whose own time counts).
function noteLive(ev, arrived) {
  if (typeof ev.id !== 'number' || ev.id <= state.newestID) return;
  state.newestID = ev.id;
  const taken = parseTime(ev.timestamp);
  const time = arrived || (taken ? taken.getTime() : Date.now());
  state.lastSeen = Math.max(state.lastSeen, time);
  if (ev.success === true) {
    state.offlineSince = 0;
    state.offlineReason = '';
  } else if (!state.offlineSince) {
    state.offlineSince = taken ? taken.getTime() : time;
    state.offlineReason = text(ev.error);
  } else {
    state.offlineReason = text(ev.error);
  }
}

listen('events', (events, live, arrived) => {
  if (!live) return;
  events.forEach((ev) => noteLive(ev, arrived));
  renderStatus();
  if (state.deviceStatus) refreshSoon();
});

function resetLiveStatus() {
  state.newestID = 0;
  state.lastSeen = 0;
  state.offlineSince = 0;
  state.offlineReason = '';
  state.valuesAt = 0;
  setBanner(el.offlineBanner, '');
  el.statusSub.textContent = '';
  el.valuesAge.hidden = true;
}

// Hides the live banner, as the past view does.
export function clearOfflineBanner() {
  setBanner(el.offlineBanner, '');
}

// ---- views ---------------------------------------------------------------

// The controls around the device (setup.js: the connect form, disconnect,
// phone access), fetched when the setup view is first shown or a header
// button is first pressed: a page showing a live device mostly never uses
// them. The connect button stays disabled until they are here.
const controls = onDemand(() => import('./setup.js'));
const CONTROLS_TROUBLE = 'The page could not load its controls: the program did not answer. Try again.';
// The setup view asks again with each status, every few seconds.
const FORM_TROUBLE = 'The connect form could not be loaded: the program did not answer. The page tries again by itself.';

function loadControls() {
  controls().then(() => {
    if (el.connectMessage.textContent === FORM_TROUBLE) setMessage(el.connectMessage, '', '');
  }).catch(() => setMessage(el.connectMessage, FORM_TROUBLE, 'error'));
}

el.disconnectButton.addEventListener('click', () => {
  controls().then((m) => m.askDisconnect()).catch(() => window.alert(CONTROLS_TROUBLE));
});
el.phoneButton.addEventListener('click', () => {
  controls().then((m) => m.openSheet()).catch(() => window.alert(CONTROLS_TROUBLE));
});

export function showLiveView(ip, type) {
  el.setupRow.hidden = true;
  el.dataSection.hidden = false;
  el.phoneButton.hidden = false;
  el.disconnectButton.hidden = false;
  const label = shortLabel(type);
  el.statDevice.textContent = label ? ip + ' · ' + label : ip;
}

export function showSetupView() {
  stopLive();
  stopChart();
  state.liveID = '';
  resetLiveStatus();
  setMessage(el.connectMessage, '', '');  // an earlier "Connected to ..." is stale now
  if (el.confirmCard) el.confirmCard.hidden = true;  // there once setup.js came
  el.dataSection.hidden = true;
  el.disconnectButton.hidden = true;
  el.phoneButton.hidden = true;
  el.setupRow.hidden = false;
  loadControls();
}

// ---- status, recent events and the live stream ---------------------------

// `refresh`: the periodic check, which leaves a live view of the same
// session as it is.
export function loadStatus(refresh) {
  return api('GET', '/api/status').then((res) => {
    const status = res.data;
    if (!res.ok || !isObject(status)) return;
    const storageError = typeof status.storage_error === 'string' ? status.storage_error : '';
    // Readings kept in memory until the disk takes them, and those let go.
    const waiting = typeof status.events_waiting === 'number' ? status.events_waiting : 0;
    const dropped = typeof status.events_dropped === 'number' ? status.events_dropped : 0;
    let storageText = storageError ? 'Recording failed: ' + storageError : '';
    if (waiting > 0) storageText += (storageText ? ' — ' : '') + waiting + ' readings wait to be written';
    if (dropped > 0) storageText += (storageText ? '; ' : '') + dropped + ' readings could not be kept';
    setBanner(el.storageBanner, storageText);
    if (isObject(status.stats) && typeof status.stats.events_total === 'number') {
      setPolls(status.stats.events_total);
    }
    state.deviceStatus = isObject(status.device_status) ? status.device_status : null;
    state.deviceStatusAt = Date.now();
    if (state.deviceStatus && typeof state.deviceStatus.interval_seconds === 'number') {
      state.pollIntervalMs = state.deviceStatus.interval_seconds * 1000;
    }
    state.status = status;
    announce('status', status);
    renderStatus();
    if (state.pastView) return;  // the past view stays until "← Back"
    const device = isObject(status.device) ? status.device : {};
    if (device.connected === true) {
      if (refresh === true && state.liveID && state.liveID === text(device.id) && !el.dataSection.hidden) return;
      state.deviceType = text(device.type);
      state.liveID = text(device.id);
      showLiveView(text(device.ip), state.deviceType);
      loadLive();
    } else if (!el.dataSection.hidden) {
      showSetupView();
    } else {
      el.disconnectButton.hidden = true;
      loadControls();
    }
  }).catch(() => { /* the page stays as it is */ });
}

// Loads the newest events, then follows the live stream. The stream opens
// at once; its events are held back until the recent events are shown, so
// that rows stay in order and none is shown twice.
function loadLive() {
  const token = ++state.liveToken;
  state.recentPending = true;
  state.buffered = [];
  resetLiveStatus();
  startChart('/api/series', true);
  let lastRecentID = 0;
  api('GET', '/api/events?limit=' + RECENT_LIMIT).then((res) => {
    if (token !== state.liveToken || !res.ok || !Array.isArray(res.data)) return;
    const events = validEvents(res.data);
    clearData();
    const last = events.length ? events[events.length - 1] : null;
    setPolls(last && typeof last.id === 'number' ? last.id : events.length);
    if (last && typeof last.id === 'number') lastRecentID = last.id;
    if (events.length) processEvents(events, true);
  }).catch(() => { /* tables stay as they are */ }).then(() => {
    if (token !== state.liveToken) return;
    state.recentPending = false;
    const held = state.buffered;
    state.buffered = [];
    held.forEach((ev) => {
      if (typeof ev.id === 'number' && ev.id <= lastRecentID) return;
      streamEvent(ev);
    });
  });
  openStream();
}

// Ends the live load and the stream, on leaving the live view.
export function stopLive() {
  closeStream();
  state.liveToken++;
  state.recentPending = false;
  state.buffered = [];
}

// One event from the stream. Held-back events may be shown after the stream
// has dropped; they do not claim "Online" then.
function streamEvent(ev) {
  processEvents([ev], true, Date.now());
  if (typeof ev.id === 'number') setPolls(ev.id);
}

function closeStream() {
  if (state.streamRetry) {
    clearTimeout(state.streamRetry);
    state.streamRetry = 0;
  }
  if (state.stream) {
    state.stream.close();
    state.stream = null;
  }
}

function openStream() {
  closeStream();
  const source = new EventSource('/api/events/stream');
  state.stream = source;
  let dropped = false;  // the chart misses what came while the stream was down
  source.onmessage = (message) => {
    if (state.stream !== source || state.pastView) return;
    let ev;
    try { ev = JSON.parse(message.data); } catch (e) { return; }
    if (!isObject(ev)) return;
    if (state.recentPending) {
      state.buffered.push(ev);
      return;
    }
    streamEvent(ev);
  };
  source.onopen = () => {
    if (state.stream !== source) return;
    renderStatus();
    if (dropped) reloadChart();
    dropped = false;
  };
  source.onerror = () => {
    if (state.stream !== source) return;
    dropped = true;
    // With no event yet the card says the stream is being reopened;
    // otherwise the newest event still decides, and only "Online" gives
    // way to "Reconnecting".
    if (!state.newestID) setStatus('Reconnecting', COLOR_IDLE);
    else renderStatus();
    // The browser retries a dropped stream by itself, but gives up for
    // good after an answer that is not an event stream (a restart in
    // progress, for example). Then open a new one after a pause.
    if (source.readyState === EventSource.CLOSED && !state.streamRetry) {
      state.streamRetry = setTimeout(() => {
        state.streamRetry = 0;
        if (state.stream === source && !state.pastView) {
          openStream();
          reloadChart();
        }
      }, STREAM_RETRY_MS);
    }
  };
}
