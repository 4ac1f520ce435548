import { configure } from '@testing-library/react';

// Screens wait on a real local HTTP server; on a loaded two-core machine a default 1 s wait for an
// element is too short to tell a slow answer from a missing one.
configure({ asyncUtilTimeout: 5000 });
