/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** The service's web base, set by the build (CMake passes it). */
  readonly VITE_WEB_BASE?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
