// The main window's one Connect AI Assistant popup, opened by Help › Connect AI Assistant….
import { provideMenu } from '../menu/mainMenu';
import { createConnectPopup } from './connectAssistant';
import { message } from './dialogs';
import { invoke, listen } from './shell';

export const connectPopup = createConnectPopup({
  invoke,
  listen,
  message,
  copyText: (text) => navigator.clipboard.writeText(text),
  log: (text, error) => console.warn(text, error),
});

provideMenu({ actions: { connectAssistant: () => connectPopup.show() } });
