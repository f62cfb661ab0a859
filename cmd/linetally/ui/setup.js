// The controls around the device: the connect form with its "Advanced
// Settings", the confirm card of the header's Disconnect button, and phone
// access (the phone panel's QR card in the setup view and the bottom sheet of
// the header's phone button, both showing the address a phone on the same
// network opens). The live view fetches this module when the setup view is
// first shown or a header button is first pressed (live.js); the connect
// button works from then on. The confirm card and the bottom sheet come with
// it (controls.html).

import { el, own, text, isObject, api, setMessage, state, listen, DEVICE_FIELDS, DEFAULT_PORT, shortLabel, markup, addElements } from './util.js';
import { clearData, resetPlaceholder, PLACEHOLDER_WAITING } from './values.js';
import { loadStatus, showLiveView, showSetupView, setPolls, setStatus, COLOR_IDLE } from './live.js';

// The confirm card goes above the figures, the bottom sheet at the end of the page.
const parts = await markup('controls.html');
const confirmCard = parts.getElementById('confirm-card');
const sheetParts = [parts.getElementById('sheet-backdrop'), parts.getElementById('sheet')];
el.figures.before(confirmCard);
document.querySelector('main').append(...sheetParts);
[confirmCard, ...sheetParts].forEach(addElements);

const PORT_HELP_TAIL = ' Only change this if your device uses a different port.';
const CHECKS = [
  '• Is the device powered on?',
  '• Is the IP address correct?',
  '• Is this computer on the same network as the device?'
];

// ---- connect ----------------------------------------------------------------

el.deviceType.addEventListener('change', () => {
  const type = el.deviceType.value;
  el.advanced.hidden = false;
  const info = own(DEVICE_FIELDS, type) ? DEVICE_FIELDS[type] : null;
  el.devicePort.value = String(info ? info.port : DEFAULT_PORT);
  if (info) el.portHelp.textContent = info.portHelp + PORT_HELP_TAIL;
});

el.advancedToggle.addEventListener('click', () => {
  const open = el.advancedBody.hidden;
  el.advancedBody.hidden = !open;
  el.advancedToggle.setAttribute('aria-expanded', open ? 'true' : 'false');
});

// The failure text, an empty line, then what to check, line by line.
function showConnectError(message) {
  const node = el.connectMessage;
  node.className = 'msg error';
  node.textContent = message;
  node.appendChild(document.createElement('br'));
  node.appendChild(document.createElement('br'));
  const heading = document.createElement('strong');
  heading.textContent = 'Things to check:';
  node.appendChild(heading);
  CHECKS.forEach((line) => {
    node.appendChild(document.createElement('br'));
    node.appendChild(document.createTextNode(line));
  });
}

function restoreConnectButton() {
  el.connectButton.disabled = false;
  el.connectButton.textContent = 'Connect';
}

el.connectForm.addEventListener('submit', (event) => {
  event.preventDefault();
  const ip = el.deviceIp.value.trim();
  const type = el.deviceType.value;
  let port = parseInt(el.devicePort.value, 10);
  if (isNaN(port) || port === 0) port = DEFAULT_PORT;
  if (!type) {
    setMessage(el.connectMessage, 'Please select your device type.', 'error');
    return;
  }
  state.deviceType = type;
  el.connectButton.disabled = true;
  el.connectButton.textContent = 'Testing connection...';
  setMessage(el.connectMessage, '', '');
  api('POST', '/api/device', { ip: ip, device_type: type, port: port }).then((res) => {
    restoreConnectButton();
    const body = isObject(res.data) ? res.data : {};
    if (!res.ok) {
      showConnectError(text(body.error) || 'Connection failed.');
      return;
    }
    setMessage(el.connectMessage, text(body.message), 'success');
    const label = shortLabel(type);
    el.dataTitle.textContent = label ? label + ' — Live Data' : 'Live Data';
    setTimeout(() => {
      if (state.pastView) return;
      showLiveView(ip, type);
      loadStatus();
    }, 600);
  }).catch(() => {
    restoreConnectButton();
    setMessage(el.connectMessage, 'Network error', 'error');
  });
});

// ---- disconnect -------------------------------------------------------------

// The header's Disconnect button: asks first.
export function askDisconnect() {
  const device = el.statDevice.textContent;
  el.confirmTitle.textContent = device ? 'Disconnect ' + device + '?' : 'Disconnect this device?';
  setMessage(el.confirmMessage, '', 'error');
  el.confirmCard.hidden = false;
  el.confirmCard.scrollIntoView({ behavior: 'smooth', block: 'center' });
  el.confirmCancel.focus({ preventScroll: true });
}

el.confirmCancel.addEventListener('click', () => {
  el.confirmCard.hidden = true;
});

function restoreConfirmButtons() {
  el.confirmCancel.disabled = false;
  el.confirmYes.disabled = false;
  el.confirmYes.textContent = 'Yes, disconnect';
}

el.confirmYes.addEventListener('click', () => {
  el.confirmCancel.disabled = true;
  el.confirmYes.disabled = true;
  el.confirmYes.textContent = 'Disconnecting…';
  api('POST', '/api/device/disconnect').then((res) => {
    if (!res.ok) {
      restoreConfirmButtons();
      const body = isObject(res.data) ? res.data : {};
      setMessage(el.confirmMessage, text(body.error) || 'Could not disconnect.', 'error');
      return;
    }
    clearData();
    resetPlaceholder(PLACEHOLDER_WAITING);
    setPolls(0);
    setStatus('Connecting', COLOR_IDLE);
    restoreConfirmButtons();
    showSetupView();
    loadStatus();
  }).catch(() => {
    restoreConfirmButtons();
    setMessage(el.confirmMessage, 'Network error.', 'error');
  });
});

// ---- phone access -----------------------------------------------------------

let networkURL = '';     // set once the bottom sheet has obtained it
let sheetPending = false;
let sheetTimer = 0;

// The QR image of a phone URL. The server lets browsers keep the image for
// an hour; naming the URL in the query keeps a cached image of an earlier
// address (another network, another port) from being shown for a new one.
function qrSource(url) {
  return '/api/qr.png?url=' + encodeURIComponent(url);
}

function qrImage(url, size, alt) {
  const img = document.createElement('img');
  img.src = qrSource(url);
  img.width = size;
  img.height = size;
  img.alt = alt;
  return img;
}

function showQRCard(url) {
  el.phoneEnable.hidden = true;
  el.qrCard.hidden = false;
  el.phonePanel.classList.add('has-qr');
  el.qrUrl.textContent = url;
  const img = el.qrSquare.firstChild;
  if (!img) el.qrSquare.appendChild(qrImage(url, 130, 'QR code for phone access'));
  else if (img.getAttribute('src') !== qrSource(url)) img.src = qrSource(url);
}

el.enablePhone.addEventListener('click', () => {
  el.enablePhone.disabled = true;
  el.enablePhone.textContent = 'Enabling...';
  setMessage(el.phoneMessage, '', '');
  api('POST', '/api/network/enable').then((res) => {
    const body = isObject(res.data) ? res.data : {};
    if (res.ok && typeof body.network_url === 'string' && body.network_url !== '') {
      showQRCard(body.network_url);
      return;
    }
    el.enablePhone.disabled = false;
    el.enablePhone.textContent = 'Try Again';
    setMessage(el.phoneMessage, text(body.error) || 'Could not enable phone access.', 'error');
  }).catch(() => {
    el.enablePhone.disabled = false;
    el.enablePhone.textContent = 'Try Again';
    setMessage(el.phoneMessage, 'Could not enable.', 'error');
  });
});

function sheetMessage(message) {
  el.sheetQr.textContent = message;
  el.sheetQr.classList.toggle('error', message !== 'Loading...');
}

// The header's phone button: the bottom sheet with the phone's address.
export function openSheet() {
  clearTimeout(sheetTimer);
  el.sheetBackdrop.hidden = false;
  el.sheet.hidden = false;
  sheetTimer = setTimeout(() => { el.sheet.classList.add('open'); }, 10);
  if (networkURL || sheetPending) return;
  sheetPending = true;
  sheetMessage('Loading...');
  api('POST', '/api/network/enable').then((res) => {
    const body = isObject(res.data) ? res.data : {};
    if (typeof body.network_url === 'string' && body.network_url !== '') {
      networkURL = body.network_url;
      el.sheetUrl.textContent = networkURL;
      el.sheetQr.textContent = '';
      el.sheetQr.classList.remove('error');
      el.sheetQr.appendChild(qrImage(networkURL, 160, 'QR code'));
    } else {
      sheetMessage('No network found');
    }
  }).catch(() => {
    sheetMessage('Network error');
  }).then(() => {
    sheetPending = false;
  });
}

function closeSheet() {
  clearTimeout(sheetTimer);
  el.sheet.classList.remove('open');
  sheetTimer = setTimeout(() => {
    el.sheetBackdrop.hidden = true;
    el.sheet.hidden = true;
  }, 300);
}

el.sheetBackdrop.addEventListener('click', closeSheet);
document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape' && !el.sheetBackdrop.hidden) closeSheet();
});


function showNetwork(status) {
  if (isObject(status) && typeof status.network_url === 'string' && status.network_url !== '') showQRCard(status.network_url);
}
listen('status', showNetwork);
showNetwork(state.status);  // the answer that came before this module
el.connectButton.disabled = false;
