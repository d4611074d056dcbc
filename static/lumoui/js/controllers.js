'use strict';

var STATUS_REFRESH_MS = 1000;

// A failed call leaves the view as it was; there is nothing useful to show instead.
function ignoreFailure() {}

function hasKeys(value) {
  return value !== null && typeof value === 'object' && Object.keys(value).length > 0;
}

// isAbsent: what the settings view shows as a dash.
function isAbsent(value) {
  return value === undefined || value === null || value === '' || value === 0;
}

angular.module('myApp.controllers', [])
  .controller('HomeController', ['$scope', '$location', 'API', function ($scope, $location, API) {
    $scope.history = [];
    $scope.filter = {text: ''};
    $scope.replay = {editing: false, form: null, error: '', sending: false};
    $scope.entry = {};
    $scope.status = {connected: false, address: ''};
    $scope.hasKeys = hasKeys;

    $scope.start = function () {
      API.GetStatus().then(function (res) { $scope.status = res.data; }, ignoreFailure);
      listen();
    };

    $scope.matches = function (item) { return matchesFilter(item, $scope.filter.text); };

    // The list follows the history as requests pass the front. The history is read once the
    // stream is open, so that nothing recorded in between is missed; entries heard while a
    // read is on its way are kept on top of what it brings. After a lost connection (or a
    // stream that fell behind) the whole list is read again.
    var events = null;
    var heardDuringRead = null;
    function reload() {
      heardDuringRead = [];
      API.GetHistory().then(function (res) {
        var fresh = res.data;
        heardDuringRead.forEach(function (e) { appendEntry(fresh, e); });
        heardDuringRead = null;
        $scope.history = fresh;
      }, function () { heardDuringRead = null; });
    }
    function listen() {
      if (typeof EventSource === 'undefined') {
        reload();
        return;
      }
      events = new EventSource('/v1/events');
      var read = false;
      var broken = false;
      events.addEventListener('entry', function (e) {
        var entry = JSON.parse(e.data);
        $scope.$apply(function () {
          appendEntry($scope.history, entry);
          if (heardDuringRead) heardDuringRead.push(entry);
        });
      });
      events.addEventListener('reset', function () {
        $scope.$apply(function () {
          $scope.history = [];
          $scope.entry = {};
          if (heardDuringRead) heardDuringRead = [];
        });
      });
      events.addEventListener('lagged', function () { $scope.$apply(reload); });
      events.onerror = function () {
        broken = true;
        if (!read) {
          read = true;
          $scope.$apply(reload);  // no stream: show what there is all the same
        }
      };
      events.onopen = function () {
        if (!read || broken) $scope.$apply(reload);
        read = true;
        broken = false;
      };
    }
    $scope.$on('$destroy', function () {
      if (events) events.close();
    });

    $scope.startEdit = function () {
      $scope.replay.form = replayForm($scope.entry);
      $scope.replay.editing = true;
      $scope.replay.error = '';
    };

    $scope.sendReplay = function (edited) {
      var changes = {};
      if (edited) {
        var made = replayChanges($scope.entry, $scope.replay.form);
        if (made.error) {
          $scope.replay.error = made.error;
          return;
        }
        changes = made.changes;
      }
      $scope.replay.sending = true;
      $scope.replay.error = '';
      API.Replay($scope.entry.id, changes).then(function (res) {
        $scope.replay.sending = false;
        appendEntry($scope.history, res.data);
        $scope.select(res.data);
      }, function (res) {
        $scope.replay.sending = false;
        $scope.replay.error = res.data && res.data.error ? res.data.error : 'Не удалось повторить запрос';
      });
    };

    $scope.formatDuration = formatDuration;
    $scope.bodies = {};

    // showBody describes one body of the selected entry, fetching its bytes when only they
    // can tell text from binary.
    function showBody(entry, which) {
      var part = entry[which] || {};
      var view = describeBody(part.body || '', headerValue(part.headers, 'Content-Type'));
      $scope.bodies[which] = view;
      if (view.kind !== 'raw') return;
      API.GetBody(entry.id, which).then(function (res) {
        if ($scope.entry !== entry) return;
        $scope.bodies[which] = describeBytes(new Uint8Array(res.data), headerValue(part.headers, 'Content-Type'));
      }, function () {
        if ($scope.entry === entry) $scope.bodies[which] = {kind: 'text', text: part.body};
      });
    }

    $scope.select = function (entry) {
      $scope.entry = entry;
      $scope.replay = {editing: false, form: null, error: '', sending: false};
      $scope.queryFields = entry.request && entry.request.query ? formFields(entry.request.query) : [];
      $scope.bodies = {};
      showBody(entry, 'request');
      showBody(entry, 'response');
    };

    $scope.clean = function () {
      API.ResetHistory().then(function () {
        $scope.entry = {};
        $scope.history = [];
      }, ignoreFailure);
    };

    $scope.resetAndGoHome = function () {
      $scope.entry = {};
      $location.path('/home');
    };

    $scope.start();
  }])
  // <body-view view="..."> draws what describeBody or describeBytes gave; interpolation only.
  .directive('bodyView', function () {
    return {
      restrict: 'E',
      scope: {view: '<'},
      templateUrl: 'partials/body.html'
    };
  })
  // The status view reads the figures again every STATUS_REFRESH_MS while it is open.
  .controller('StatusController', ['$scope', '$interval', 'API', function ($scope, $interval, API) {
    $scope.metrics = null;
    $scope.formatDuration = formatDuration;
    $scope.start = function () {
      var load = function () {
        API.GetMetrics().then(function (res) { $scope.metrics = res.data; }, ignoreFailure);
      };
      load();
      var timer = $interval(load, STATUS_REFRESH_MS);
      $scope.$on('$destroy', function () { $interval.cancel(timer); });
    };
    $scope.start();
  }])
  .controller('SettingsController', ['$scope', 'API', function ($scope, API) {
    $scope.settings = {};
    $scope.isAbsent = isAbsent;

    $scope.start = function () {
      API.GetSettings().then(function (res) { $scope.settings = res.data; }, ignoreFailure);
    };

    $scope.start();
  }]);
