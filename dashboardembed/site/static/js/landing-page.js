// The landing page: straight on to the metrics while dashboard accounts exist, else a notice on
// how dashboard logins work now.
import { accountsStatus } from './api.js';
import { h, replace } from './dom.js';

export function landingPage(root) {
  let active = true;
  accountsStatus()
    .then((status) => status === 200, () => false)
    .then((hasAccounts) => {
      if (!active) return;
      if (hasAccounts) {
        window.location.hash = '#/metrics-page';
        return;
      }
      replace(root,
        h('h2', {}, 'Dashboard'),
        h('div', { className: 'notice', id: 'auth-notice' },
          h('p', {}, 'The authentication of the dashboard has changed:'),
          h('ul', {},
            h('li', {}, 'A legacy password keeps working without a user name until the updated command ',
              h('code', {}, 'pellimar-vellicor dashboard password'), ' is used.'),
            h('li', {}, 'That command takes an account name, so several logins can be set up.'),
            h('li', {}, 'The accounts are stored in the persist directory in ',
              h('code', {}, 'pellimar-vellicor-dashboard.json'), '.'))));
    });
  return () => { active = false; };
}
