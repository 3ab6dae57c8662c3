import { describe, expect, it } from 'vitest';
import { linkStatus } from './linkStatus';

const reason = { kind: 'device_locked', message: 'Locked.', hint: 'Unlock it.', transient: true };

describe('linkStatus', () => {
  it('marks the stages before the current one done and the current one running', () => {
    const status = linkStatus({ link: 'connecting', stage: 'tunnel' });
    expect(status.stages?.map((s) => `${s.label}:${s.mark}`)).toEqual([
      'Developer Mode:done',
      'Developer disk image:done',
      'Software tunnel:running',
      'Instruments channel:waiting',
      'Location channel:waiting',
    ]);
  });

  it.each([
    [{ link: 'ready' } as const, 'Ready', 'plain', null],
    [{ link: 'retrying', attempt: 2, of: 3, reason } as const, 'Retrying 2 of 3', 'warn', reason],
    [{ link: 'fault', reason } as const, 'Failed', 'fault', reason],
    [{ link: 'blocked', reason } as const, 'Waiting for you', 'warn', reason],
    [{ link: 'closed' } as const, 'Not connected', 'plain', null],
  ])('words %j', (link, word, tier, shownReason) => {
    expect(linkStatus(link)).toEqual({ word, tier, reason: shownReason, stages: null });
  });
});
