// Opens the socket with the token of the page's own URL (none for a relayed page) and puts the
// version of the hello it receives into the title, where the test reads it.
(function () {
  var token = new URLSearchParams(location.search).get("token");
  var url = "ws://" + location.host + "/ws" + (token ? "?token=" + encodeURIComponent(token) : "");
  var ws = new WebSocket(url);
  ws.onmessage = function (e) {
    var f = JSON.parse(e.data);
    if (f.type === "hello") document.title = "hello " + f.version;
  };
  ws.onerror = function () { document.title = "socket error"; };
})();
