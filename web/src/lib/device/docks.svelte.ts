// Page-wide state of the location docks: how tall the open dock is (the notice stack keeps clear
// of it) and the points marked for Quick Location during this run.
import type { Coordinate } from '../core/types';

export class DockHeights {
  #heights: Record<string, number> = $state({});

  /** The tallest dock's height in pixels, 0 when none is open. */
  readonly height: number = $derived(Math.max(0, ...Object.values(this.#heights)));

  report(key: string, height: number): void {
    this.#heights[key] = height;
  }

  leave(key: string): void {
    delete this.#heights[key];
  }
}

export interface Mark {
  id: number;
  coordinate: Coordinate;
}

export class Marks {
  items: readonly Mark[] = $state.raw([]);
  #nextId = 1;

  add(coordinate: Coordinate): Mark {
    const mark = { id: this.#nextId++, coordinate };
    this.items = [...this.items, mark];
    return mark;
  }

  remove(id: number): void {
    this.items = this.items.filter((mark) => mark.id !== id);
  }

  clear(): void {
    this.items = [];
  }
}

export const docks = new DockHeights();
export const marks = new Marks();
