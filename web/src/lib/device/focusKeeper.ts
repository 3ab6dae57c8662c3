// Keeps the keyboard focus in a panel whose controls change under it: when the control that had
// the focus goes away (Connect turns into Disconnect once the session opens, Start route into
// Deactivate), the focus moves to the control now in its place instead of falling to the page; a
// control disabled while it works gets the focus back once it is usable again.

const CANDIDATES = 'button, input, select, textarea, a[href], [tabindex]';

/** The controls inside `root` that Tab reaches, in document order. */
export function tabbables(root: Element): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(CANDIDATES)].filter(
    (element) => element.tabIndex >= 0 && !element.matches(':disabled') && element.closest('[inert]') === null,
  );
}

/** Watches `root` (an attachment); the function returned stops watching. */
export function keepFocus(root: HTMLElement): () => void {
  const page = root.ownerDocument;
  // The control that had the focus, and its place among the tabbable controls.
  let held: HTMLElement | null = null;
  let place = -1;

  const onfocusin = (event: FocusEvent) => {
    held = event.target instanceof HTMLElement ? event.target : null;
    place = held ? tabbables(root).indexOf(held) : -1;
  };
  const onfocusout = (event: FocusEvent) => {
    const left = event.target;
    if (event.relatedTarget !== null) {
      held = null;
      return;
    }
    // The focus went nowhere: the user clicked away from a control that is still usable (nothing
    // to keep), or the control went away or was disabled (kept, to hand the focus on).
    queueMicrotask(() => {
      if (held !== null && held === left && tabbables(root).includes(held)) held = null;
    });
  };
  const observer = new MutationObserver(() => {
    if (held === null) return;
    const now = tabbables(root);
    const lost = page.activeElement === null || page.activeElement === page.body;
    if (now.includes(held)) {
      place = now.indexOf(held);
      // Disabled for a while ("Connecting"), and usable again.
      if (lost) held.focus();
    } else if (lost && !held.isConnected) {
      now[Math.min(place, now.length - 1)]?.focus();
    }
  });
  root.addEventListener('focusin', onfocusin);
  root.addEventListener('focusout', onfocusout);
  observer.observe(root, { subtree: true, childList: true, attributes: true, attributeFilter: ['disabled', 'tabindex'] });
  return () => {
    observer.disconnect();
    root.removeEventListener('focusin', onfocusin);
    root.removeEventListener('focusout', onfocusout);
  };
}
