// The foot of the page: the folder where the program keeps its sessions and
// events (a user's profile for the console program, ProgramData for the
// Windows service), asked once when the page loads.

import { api } from './util.js';

api('GET', '/api/state-dir').then((res) => {
  if (!res.ok || !res.data || !res.data.state_dir) return;
  document.getElementById('state-dir').textContent = res.data.state_dir;
  document.getElementById('state-dir-line').hidden = false;
}).catch(() => {});
