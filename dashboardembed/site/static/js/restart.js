// The restart flow: ask the agent to restart, then probe its health route, on the port it will
// come back on, once a second until it answers.
import { probeHealth, restart } from './api.js';
import { h, replace } from './dom.js';

const PROBE_MS = 1000;

function pagePort() {
  if (window.location.port) return Number(window.location.port);
  return window.location.protocol === 'https:' ? 443 : 80;
}

// `httpPort` is the saved HTTPPort setting; 0 means the agent keeps the page's port.
export function restartAgent(httpPort, onClosed) {
  const port = Number(httpPort) !== 0 ? Number(httpPort) : pagePort();
  const message = h('p', { id: 'restart-message' }, 'Please wait.  Will take 30 - 60 secs approximately.');
  const close = h('button', { id: 'restart-close', hidden: true }, 'Close');
  const dialog = h('div', { className: 'dialog-backdrop', id: 'restart-dialog' },
    h('div', { className: 'dialog', role: 'dialog', 'aria-modal': 'true' },
      h('h3', {}, 'Restarting the Vellicor Agent'), message, close));
  document.body.appendChild(dialog);
  close.addEventListener('click', () => {
    dialog.remove();
    if (port !== pagePort()) {
      const { protocol, hostname, pathname, search, hash } = window.location;
      window.location.assign(`${protocol}//${hostname}:${port}${pathname}${search}${hash}`);
      return;
    }
    if (onClosed) onClosed();
  });

  restart().then(() => {
    const origin = `${window.location.protocol}//${window.location.hostname}:${port}`;
    const probe = () => {
      probeHealth(origin).then(() => {
        replace(message, 'Restart completed.');
        close.hidden = false;
      }, () => setTimeout(probe, PROBE_MS));
    };
    // The agent answers the restart before it stops; a probe at once would still reach it.
    setTimeout(probe, PROBE_MS);
  }, (err) => {
    replace(message, 'Server error: ', err.message);
    close.hidden = false;
  });
}
