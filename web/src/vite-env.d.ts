/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** The support mailbox, from the build configuration. */
  readonly VITE_KORVANE_SUPPORT_EMAIL?: string;
  /** The maker's web site, from the build configuration. */
  readonly VITE_KORVANE_WEBSITE_URL?: string;
}
