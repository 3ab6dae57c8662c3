// The pin drawing: a teardrop with a white dot, provisional (dashed, lighter) or marked.
const SVG = 'http://www.w3.org/2000/svg';
export const PIN_PATH = 'M 16 39 L 6.47 18.41 A 10.5 10.5 0 1 1 25.53 18.41 Z';

export type PinKind = 'provisional' | 'marked';

function drawing(kind: PinKind): SVGSVGElement {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 32 40');
  svg.setAttribute('width', '26');
  svg.setAttribute('height', '33');
  svg.setAttribute('aria-hidden', 'true');
  const body = document.createElementNS(SVG, 'path');
  body.setAttribute('d', PIN_PATH);
  body.setAttribute('class', 'pin__body');
  const dot = document.createElementNS(SVG, 'circle');
  dot.setAttribute('cx', '16');
  dot.setAttribute('cy', '14');
  dot.setAttribute('r', kind === 'marked' ? '3.9' : '3.2');
  dot.setAttribute('class', 'pin__dot');
  svg.append(body, dot);
  return svg;
}

/** A pin element for a map marker; `onselect` runs on click or Enter/Space. */
export function pinElement(kind: PinKind, label: string, onselect: () => void): HTMLElement {
  const element = document.createElement('div');
  element.setAttribute('role', 'button');
  element.tabIndex = 0;
  element.addEventListener('click', (event) => {
    event.stopPropagation();
    onselect();
  });
  element.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    event.preventDefault();
    onselect();
  });
  setPinKind(element, kind, label);
  return element;
}

/** Redraws a pin as the given kind. */
function setPinKind(element: HTMLElement, kind: PinKind, label: string): void {
  element.className = `pin pin--${kind}`;
  element.setAttribute('aria-label', label);
  element.replaceChildren(drawing(kind));
}

/** Shrinks and fades a pin, then calls `done` on the transition's end or after 200 ms. */
export function dismissPin(element: HTMLElement, done: () => void): void {
  let finished = false;
  const finish = () => {
    if (finished) return;
    finished = true;
    done();
  };
  element.classList.add('pin--dismiss');
  element.addEventListener('transitionend', finish, { once: true });
  setTimeout(finish, 200);
}
