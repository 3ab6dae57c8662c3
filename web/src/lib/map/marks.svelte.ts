// Points the user kept on the map for this run of the page (not stored).
import type { Coordinate } from '../core/types';

export interface Mark {
  id: number;
  coordinate: Coordinate;
}

export class Marks {
  items: readonly Mark[] = $state.raw([]);
  #next = 1;

  add(coordinate: Coordinate): Mark {
    const mark = { id: this.#next++, coordinate };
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

export const marks = new Marks();
