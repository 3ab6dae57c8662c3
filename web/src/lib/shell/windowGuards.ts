// Browser habits that do not belong in a desktop window: page zoom and the context menu.

const ZOOM_KEYS = new Set(['+', '=', '-', '_', '0']);

function inside(target: EventTarget | null, selector: string): boolean {
  return target instanceof Element && target.closest(selector) !== null;
}

/** Adds the window guards; the returned function removes them. */
export function installWindowGuards(target: Window): () => void {
  const wheel = (event: WheelEvent) => {
    // The map keeps Ctrl-wheel for its own zoom.
    if ((event.ctrlKey || event.metaKey) && !inside(event.target, '.map-frame')) event.preventDefault();
  };
  const keydown = (event: KeyboardEvent) => {
    if ((event.ctrlKey || event.metaKey) && ZOOM_KEYS.has(event.key)) event.preventDefault();
  };
  const contextmenu = (event: MouseEvent) => {
    if (!inside(event.target, 'input, textarea, .selectable')) event.preventDefault();
  };
  target.addEventListener('wheel', wheel, { capture: true, passive: false });
  target.addEventListener('keydown', keydown);
  target.addEventListener('contextmenu', contextmenu);
  return () => {
    target.removeEventListener('wheel', wheel, { capture: true });
    target.removeEventListener('keydown', keydown);
    target.removeEventListener('contextmenu', contextmenu);
  };
}
