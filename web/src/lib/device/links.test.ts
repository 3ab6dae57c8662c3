import { describe, expect, it } from 'vitest';
import type { LinkState, LiveState } from '../core/types';
import { helpLinkFor, linkReason, linkTier, linkWord } from './links';

const reason = { kind: 'device_locked', message: 'Locked.', hint: 'Unlock it.', transient: true };
const idle: LiveState = { source: 'idle' };
const quick: LiveState = { source: 'quick', coordinate: { latitude: 1, longitude: 2 } };

describe('link words and tiers', () => {
  it.each<[LinkState, LiveState, string, string]>([
    [{ link: 'connecting', stage: 'tunnel' }, idle, 'Connecting', 'idle'],
    [{ link: 'retrying', attempt: 2, of: 3, reason }, idle, 'Retrying 2/3', 'warn'],
    [{ link: 'fault', reason }, idle, 'Fault', 'fault'],
    [{ link: 'blocked', reason }, idle, 'Blocked', 'plain'],
    [{ link: 'closed' }, idle, 'Closed', 'idle'],
    [{ link: 'ready' }, idle, 'Ready', 'idle'],
    [{ link: 'ready' }, quick, 'Live', 'idle'],
  ])('%j with %j', (link, live, word, tier) => {
    expect(linkWord(link, live)).toBe(word);
    expect(linkTier(link)).toBe(tier);
  });

  it('gives the reason of links that carry one', () => {
    expect(linkReason({ link: 'blocked', reason })).toBe(reason);
    expect(linkReason({ link: 'ready' })).toBeNull();
  });
});

describe('helpLinkFor', () => {
  it.each([
    ['session_open', 'pack_missing', 'docs_connection'],
    ['developer_mode_reveal', null, 'docs_connection'],
    ['here_locate', 'device_locked', 'docs_routes'],
    ['start_route', 'ddi_unreadable', 'docs_routes'],
    ['config_set', 'device_gone', 'docs_connection'],
    ['config_set', 'devmode_disabled', 'docs_connection'],
    ['config_set', 'apple_devices_missing', 'docs_connection'],
    [null, 'tunnel_failed', 'docs_connection'],
    [null, 'invalid_coordinate', 'docs_routes'],
    [null, 'route_unreachable', 'docs_routes'],
    [null, 'pack_corrupt', 'docs_routes'],
    ['config_set', 'packs', 'docs_home'],
    ['config_set', 'ipc_rejected', 'docs_home'],
    [null, null, 'docs_home'],
  ])('key %s, kind %s: %s', (key, kind, link) => {
    expect(helpLinkFor(key, kind)).toBe(link);
  });
});
