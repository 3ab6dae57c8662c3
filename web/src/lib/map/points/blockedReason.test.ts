import { describe, expect, it } from 'vitest';
import type { LinkState } from '../../core/types';
import { blockedReason } from './blockedReason';

const reason = { kind: 'k', message: 'm', hint: 'h', transient: false };

describe('blocked reason', () => {
  it.each<[string, number, boolean, LinkState, string | null]>([
    ['attached and ready', 1, true, { link: 'ready' }, null],
    ['no phone listed', 0, false, { link: 'closed' }, 'Connect your iPhone with a cable first.'],
    ['connecting', 1, true, { link: 'connecting', stage: 'tunnel' }, 'Your iPhone is still connecting.'],
    ['retrying', 1, true, { link: 'retrying', attempt: 1, of: 3, reason }, 'Your iPhone is still connecting.'],
    ['a fault', 1, true, { link: 'fault', reason }, 'Your iPhone needs attention. Open Device to see why.'],
    ['blocked', 1, true, { link: 'blocked', reason }, 'Your iPhone needs attention. Open Device to see why.'],
    ['listed but not connected', 1, false, { link: 'closed' }, 'Connect your iPhone in Device first.'],
  ])('%s', (_name, listed, attached, link, expected) => {
    expect(blockedReason(listed, attached, link)).toBe(expected);
  });
});
