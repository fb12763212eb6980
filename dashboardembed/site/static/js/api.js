// The agent's routes as the pages use them. Every request goes to the page's own host and port;
// the browser supplies the dashboard login when a guarded route asks for it.
import { DEVELOPMENT_MODE } from './settings.js';

// A failed request: `status` is 0 when no reply came.
export class RequestError extends Error {
  constructor(message, status = 0) {
    super(message);
    this.status = status;
  }
}

async function send(method, path, body) {
  const init = { method, cache: 'no-store', credentials: 'same-origin', headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let reply;
  try {
    reply = await fetch(path, init);
  } catch (err) {
    throw new RequestError(err.message || String(err));
  }
  if (!reply.ok) {
    // The reply's "message" when it carries one, else the status text.
    let message = '';
    try {
      message = JSON.parse(await reply.text()).message || '';
    } catch (_) {
      message = '';
    }
    throw new RequestError(message || reply.statusText || `status ${reply.status}`, reply.status);
  }
  return reply;
}

async function sendJSON(method, path, body) {
  const reply = await send(method, path, body);
  const text = await reply.text();
  return text.trim() === '' ? {} : JSON.parse(text);
}

// The status of GET /api/accounts: 200 when dashboard accounts exist, 204 when none.
export async function accountsStatus() {
  return (await send('GET', '/api/accounts')).status;
}

export async function metricsText() {
  if (DEVELOPMENT_MODE) return (await send('GET', 'test_metrics_file.txt')).text();
  return (await send('GET', '/metrics')).text();
}

export async function loadConfig() {
  if (DEVELOPMENT_MODE) return sendJSON('GET', 'test_config_file.json');
  return sendJSON('GET', '/api/config');
}

// Saves `changes` (only the edited keys); gives {restartRequired, restartReasons}.
export async function saveConfig(changes) {
  try {
    return await sendJSON('POST', '/api/config', changes);
  } catch (err) {
    if (DEVELOPMENT_MODE) return { restartRequired: true, restartReasons: [] };
    throw err;
  }
}

export async function restartState() {
  return sendJSON('GET', '/restart');
}

export async function restart() {
  await send('POST', '/restart');
}

// The log as it came: its bytes, for the download, and its text.
export async function logs() {
  const path = DEVELOPMENT_MODE ? 'test_logs_file.txt' : '/api/logs';
  const bytes = await (await send('GET', path)).arrayBuffer();
  return { bytes, text: new TextDecoder().decode(bytes) };
}

// One probe of the health route at `origin` (which may be another port of the same host):
// resolves when any reply comes, rejects when none does.
export async function probeHealth(origin) {
  await fetch(`${origin}/api/agent-health`, { mode: 'no-cors', cache: 'no-store' });
}
