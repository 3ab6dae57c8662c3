// Texts of the settings pages that depend on what the core answered.
import type { BuildServices, DeviceRow, UpdateStatus } from '../core/types';
import { hasUpdater, opensMailDraft, sendsFeedback } from '../store/services';

/** The support mailbox and the maker's web site, from the build configuration; empty when unset. */
const SUPPORT_EMAIL: string = import.meta.env.VITE_KORVANE_SUPPORT_EMAIL ?? '';
const WEBSITE_URL: string = (import.meta.env.VITE_KORVANE_WEBSITE_URL ?? '').replace(/\/+$/, '');

/** How the support mailbox is named in a sentence. */
export const SUPPORT_ADDRESS = SUPPORT_EMAIL || 'support';
/** The support mailbox as a link; the shell opens it through the core instead. */
export const SUPPORT_MAILTO = SUPPORT_EMAIL ? `mailto:${SUPPORT_EMAIL}` : '#support';
/** Where the licence list is read online, as named in a sentence. */
export const LICENCES_PAGE = WEBSITE_URL ? `${WEBSITE_URL}/licenses` : "Korvane's web site";

export function platformName(platform: string): string {
  if (platform === 'windows') return 'Windows';
  if (platform === 'macos') return 'macOS';
  if (platform === 'linux') return 'Linux';
  return platform;
}

/** A time in Unix seconds as a medium date with a short time, in the user's locale. */
export function localDateTime(unixSeconds: number): string {
  return new Date(unixSeconds * 1000).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

/** The status of a build without an updater, and where its new versions come from. */
export const NO_UPDATER_STATUS = 'This build has no updater.';
export const NO_UPDATER_NOTE = WEBSITE_URL
  ? `Download the current version from ${WEBSITE_URL}/download.`
  : "Download the current version from Korvane's web site.";
const UPDATER_NOTE =
  'Updates download in the background and are installed the next time you close. A running session is never interrupted.';

export function updateStatusText(status: UpdateStatus | null, services: BuildServices | null = null): string {
  if (!hasUpdater(services)) return NO_UPDATER_STATUS;
  switch (status?.state) {
    case 'checking':
      return 'Checking for updates…';
    case 'downloading':
      return `Downloading ${status.version ?? 'an update'}…`;
    case 'ready':
      return `${status.version ?? 'An update'} is ready. It installs when you close Korvane.`;
    case 'failed':
      return status.reason?.message ?? "Couldn't check for updates.";
    case 'idle':
      if (status.checked_at !== null) return 'Up to date.';
  }
  return 'Korvane checks for updates on its own.';
}

/** The note under the update rows, when no release notes are shown. */
export function updatesNote(services: BuildServices | null): string {
  return hasUpdater(services) ? UPDATER_NOTE : NO_UPDATER_NOTE;
}

/** Feedback messages are at least this long after trimming, and at most the maximum as typed. */
export const FEEDBACK_MIN_CHARS = 10;
export const FEEDBACK_MAX_CHARS = 1000;
/** The counter of characters left shows from this many on. */
export const FEEDBACK_COUNTER_FROM = 100;

export type FeedbackState = 'idle' | 'sending' | 'sent' | 'copied' | 'refused' | 'limited';

/** Characters as the core counts them: code points, not UTF-16 units. */
export function characterCount(text: string): number {
  return [...text].length;
}

/** A message cut to the maximum number of characters, counted as code points. */
export function withinFeedbackLimit(text: string): string {
  return characterCount(text) <= FEEDBACK_MAX_CHARS ? text : [...text].slice(0, FEEDBACK_MAX_CHARS).join('');
}

export function canSendFeedback(message: string, state: FeedbackState): boolean {
  return state !== 'sending' && characterCount(message.trim()) >= FEEDBACK_MIN_CHARS;
}

/** The characters left, or null while more than the counter's threshold are left. */
export function charactersLeft(message: string): number | null {
  const left = FEEDBACK_MAX_CHARS - characterCount(message);
  return left <= FEEDBACK_COUNTER_FROM ? Math.max(0, left) : null;
}

/** What is sent along with a message, as one line. */
export function feedbackContext(
  version: string | null,
  platform: string,
  device: Pick<DeviceRow, 'model' | 'ios'> | null,
  lastErrorKind: string | null,
  services: BuildServices | null = null,
): string {
  const parts = [version ? `Korvane ${version} on ${platformName(platform)}` : platformName(platform)];
  if (device) parts.push(`${device.model} on iOS ${device.ios}`);
  if (lastErrorKind) parts.push(`error code ${lastErrorKind}`);
  // Only the account service knows the address; a build without it sends nothing from the app.
  if (sendsFeedback(services)) parts.push('the email address on your account');
  return parts.join(', ');
}

/** A message that stays on the clipboard, with no mail draft to paste it into. */
export const FEEDBACK_COPIED_NOTE = "Your message couldn't be sent from the app. It's on your clipboard, so you can paste it wherever you like.";
export const FEEDBACK_COPIED_UNSENDABLE_NOTE =
  "This build doesn't send messages. Your message is on your clipboard, so you can paste it wherever you like.";

function copiedNote(services: BuildServices | null): string {
  if (opensMailDraft(services)) {
    return `Your message couldn't be sent from the app. It's on your clipboard and a draft to ${SUPPORT_ADDRESS} is open, so paste it in and send.`;
  }
  return sendsFeedback(services) ? FEEDBACK_COPIED_NOTE : FEEDBACK_COPIED_UNSENDABLE_NOTE;
}

export function feedbackOutcomeNote(state: FeedbackState, services: BuildServices | null = null): string | null {
  switch (state) {
    case 'copied':
      return copiedNote(services);
    case 'refused':
      return `That message wasn't accepted. Shorten it, or email ${SUPPORT_ADDRESS} directly.`;
    case 'limited':
      return `A few messages have already been sent from this account. Try again in an hour, or email ${SUPPORT_ADDRESS} directly.`;
    default:
      return null;
  }
}

export function feedbackButtonLabel(state: FeedbackState): string {
  if (state === 'sending') return 'Sending';
  return state === 'idle' ? 'Send' : 'Try sending again';
}
