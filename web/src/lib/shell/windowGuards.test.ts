import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installWindowGuards } from './windowGuards';

let remove: () => void;
beforeEach(() => {
  document.body.innerHTML = `
    <div class="map-frame"><canvas id="map"></canvas></div>
    <p id="text">Label</p>
    <span class="selectable"><b id="code">device_locked</b></span>
    <input id="field" />`;
  remove = installWindowGuards(window);
});
afterEach(() => remove());

function prevented(target: string, event: Event): boolean {
  document.getElementById(target)!.dispatchEvent(event);
  return event.defaultPrevented;
}

describe('window guards', () => {
  it.each([
    ['Ctrl-wheel outside the map', 'text', new WheelEvent('wheel', { ctrlKey: true, bubbles: true, cancelable: true }), true],
    ['Ctrl-wheel on the map', 'map', new WheelEvent('wheel', { ctrlKey: true, bubbles: true, cancelable: true }), false],
    ['a plain wheel', 'text', new WheelEvent('wheel', { bubbles: true, cancelable: true }), false],
    ['Ctrl and +', 'text', new KeyboardEvent('keydown', { key: '+', ctrlKey: true, bubbles: true, cancelable: true }), true],
    ['Meta and 0', 'text', new KeyboardEvent('keydown', { key: '0', metaKey: true, bubbles: true, cancelable: true }), true],
    ['Ctrl and _', 'field', new KeyboardEvent('keydown', { key: '_', ctrlKey: true, bubbles: true, cancelable: true }), true],
    ['Ctrl and c', 'field', new KeyboardEvent('keydown', { key: 'c', ctrlKey: true, bubbles: true, cancelable: true }), false],
    ['a right-click on a label', 'text', new MouseEvent('contextmenu', { bubbles: true, cancelable: true }), true],
    ['a right-click inside a selectable code', 'code', new MouseEvent('contextmenu', { bubbles: true, cancelable: true }), false],
    ['a right-click in a text field', 'field', new MouseEvent('contextmenu', { bubbles: true, cancelable: true }), false],
  ])('%s', (_name, target, event, expected) => {
    expect(prevented(target, event)).toBe(expected);
  });

  it('are gone once removed', () => {
    remove();
    expect(prevented('text', new KeyboardEvent('keydown', { key: '+', ctrlKey: true, bubbles: true, cancelable: true }))).toBe(false);
    remove = installWindowGuards(window);
  });
});
