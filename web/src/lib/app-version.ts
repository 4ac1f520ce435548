/** The installed version as the web interface knows it; equal to the program's configured version. */
export const APP_VERSION = '1.1.0';
