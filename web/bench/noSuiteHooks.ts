// The suite hooks the browser harness imports, for programs that are not a test suite.
const none = (): void => undefined;
export const beforeAll = none;
export const afterAll = none;
export const beforeEach = none;
export const afterEach = none;
