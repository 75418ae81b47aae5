// The confirm dialog (and a prompt that no view uses yet). The body is either plain text or
// Markup built with util's `html`, which escaped everything inserted into it.

import { Markup } from './util.js';
import { paint } from './paint.js';

function setBody(el, body) {
  if (body instanceof Markup) paint(el, body);
  else el.textContent = body ?? '';
}

function open(title, body, okLabel, danger, prompt) {
  const modal = document.getElementById('modal');
  const ok = document.getElementById('modal-ok');
  const cancel = document.getElementById('modal-cancel');
  const bodyEl = document.getElementById('modal-body');
  document.getElementById('modal-title').textContent = title ?? '';
  setBody(bodyEl, body);
  ok.textContent = okLabel;
  ok.className = danger ? 'btn btn-danger' : 'btn btn-primary';
  document.getElementById('modal-field')?.remove();
  let field = null;
  if (prompt) {
    field = document.createElement('input');
    field.id = 'modal-field';
    field.type = 'text';
    field.placeholder = prompt.placeholder ?? '';
    bodyEl.after(field);
    setTimeout(() => field.focus(), 30);
  }
  modal.hidden = false;
  return new Promise((resolve) => {
    const answer = (yes) => {
      modal.hidden = true;
      ok.removeEventListener('click', onOk);
      cancel.removeEventListener('click', onCancel);
      document.removeEventListener('keydown', onKey, true);
      if (!prompt) resolve(yes);
      else resolve(yes ? field.value.trim() || null : null);
    };
    const onOk = () => answer(true);
    const onCancel = () => answer(false);
    const onKey = (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        answer(false);
      } else if (e.key === 'Enter' && prompt) {
        e.preventDefault();
        answer(true);
      }
    };
    ok.addEventListener('click', onOk);
    cancel.addEventListener('click', onCancel);
    document.addEventListener('keydown', onKey, true);
    if (!prompt) cancel.focus();
  });
}

export function confirmModal(title, body, okLabel = 'Confirm', danger = false) {
  return open(title, body, okLabel, danger, null);
}

export function promptModal(title, body, okLabel = 'Confirm', danger = false, placeholder = '') {
  return open(title, body, okLabel, danger, { placeholder });
}
