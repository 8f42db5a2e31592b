// Addresses the page opens in the user's browser. The feedback form is a fixed part of the
// product, like the update endpoint the core carries.
export const FEEDBACK_URL = 'https://vorlix.app/feedback';
