// A first page: shows the version and the connection state through the bridge.
const bridge = window.__QUORVANE__;

function line(label, value) {
  const row = document.createElement('p');
  const name = document.createElement('span');
  name.className = 'label';
  name.textContent = label;
  const text = document.createElement('span');
  text.textContent = value;
  row.append(name, text);
  return row;
}

async function show() {
  const root = document.getElementById('root');
  const heading = document.createElement('h1');
  heading.textContent = 'Quorvane';
  const version = line('Version', '…');
  const status = line('Status', '…');
  root.replaceChildren(heading, version, status);
  try {
    version.lastChild.textContent = await bridge.invoke('get_app_version', {});
  } catch (e) {
    console.error('get_app_version:', e);
  }
  try {
    const s = await bridge.invoke('get_status', {});
    status.lastChild.textContent = s && s.connected ? 'Verbunden' : 'Getrennt';
  } catch (e) {
    console.error('get_status:', e);
  }
}

show();
