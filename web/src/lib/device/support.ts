// The maker's support page, when this build knows its address.
const WEBSITE = (import.meta.env.VITE_KORVANE_WEBSITE_URL ?? '').replace(/\/+$/, '');

/** The hint shown when the support page could not be opened for the user. */
export function supportFallbackHint(code: string): string {
  return WEBSITE
    ? `Open ${WEBSITE}/support#${code} in your browser.`
    : `Open the support page and look up #${code} in your browser.`;
}
