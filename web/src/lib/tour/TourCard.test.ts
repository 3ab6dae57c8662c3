// The tour card beside its target: placed from one size observer, which a browser calls once as
// soon as it observes and then on every change of the target's size.
import { render } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import TourCard from './TourCard.svelte';

/** A size observer that reports like a browser's: once on observing, then when told to. */
class BrowserLikeObserver {
  /** Every observer that watched an element, with that element. */
  static watching: { observer: BrowserLikeObserver; element: Element }[] = [];
  static queued: (() => void)[] = [];
  #observed = new Set<Element>();
  #callback: ResizeObserverCallback;
  constructor(callback: ResizeObserverCallback) {
    this.#callback = callback;
  }
  observe(element: Element) {
    this.#observed.add(element);
    BrowserLikeObserver.watching.push({ observer: this, element });
    BrowserLikeObserver.queued.push(() => this.#observed.has(element) && this.report());
  }
  unobserve(element: Element) {
    this.#observed.delete(element);
  }
  disconnect() {
    this.#observed.clear();
  }
  report() {
    this.#callback([], this as unknown as ResizeObserver);
  }
  /** What a browser does before the next frames: deliver the first observations. */
  static deliver() {
    const due = BrowserLikeObserver.queued.splice(0);
    for (const callback of due) callback();
    flushSync();
  }
}

const box = (left: number, top: number, width: number, height: number) =>
  ({ left, top, right: left + width, bottom: top + height, width, height, x: left, y: top }) as DOMRect;

describe('the tour card', () => {
  let frame: HTMLElement;
  let target: HTMLElement;

  beforeEach(() => {
    BrowserLikeObserver.watching = [];
    BrowserLikeObserver.queued = [];
    vi.stubGlobal('ResizeObserver', BrowserLikeObserver);
    frame = document.createElement('div');
    frame.className = 'map-frame';
    frame.getBoundingClientRect = () => box(0, 0, 1200, 800);
    target = document.createElement('button');
    target.dataset.tour = 'device';
    target.getBoundingClientRect = () => box(16, 100, 80, 36);
    frame.append(target);
    document.body.append(frame);
  });
  afterEach(() => {
    frame.remove();
    vi.unstubAllGlobals();
  });

  it('watches its target with one observer and moves when the target does', () => {
    render(TourCard, { target: frame, props: { callout: false, anchor: null } });
    for (let frames = 0; frames < 5; frames++) BrowserLikeObserver.deliver();
    const watchers = () => BrowserLikeObserver.watching.filter((watch) => watch.element === target);
    expect(watchers()).toHaveLength(1);

    const card = frame.querySelector<HTMLElement>('.tour-card')!;
    expect(card.dataset.side).toBe('right');
    expect(card.style.left).toBe(`${16 + 80 + 14}px`);
    target.getBoundingClientRect = () => box(300, 100, 80, 36);
    watchers()[0]!.observer.report();
    flushSync();
    expect(card.style.left).toBe(`${300 + 80 + 14}px`);
    expect(watchers()).toHaveLength(1);
  });
});
